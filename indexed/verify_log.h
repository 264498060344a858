// verify_log.h - the ISAM verify log: one diagnostic file per process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads the log directory from the host's lookup ("PLB_ISILOGPATH"); 0.
int FhVerifyLogInit(void);

#ifdef __cplusplus
}
#endif
