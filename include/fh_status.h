/* fh_status.h - 16-bit status codes of the file verbs.
 *
 * A status is a class letter in the high byte and two binary-coded decimal
 * digits in the low byte; 0 is success.  FH_I58 is 0x4958 ("I58").
 */
#ifndef FH_STATUS_H
#define FH_STATUS_H

#include <stdint.h>

typedef uint16_t FhErrorCode;

#define FH_STATUS(letter, bcd) ((FhErrorCode)(((unsigned)(letter) << 8) | (bcd)))

#define FH_OK 0

/* I: input/output and file state */
#define FH_I00 0x4900 /* a close or end-of-file call failed */
#define FH_I01 0x4901 /* the whole-file lock of a PREP could not be had */
#define FH_I03 0x4903 /* file not found */
#define FH_I04 0x4904 /* index open could not find its file */
#define FH_I05 0x4905 /* FCB null or not open; bad descriptor */
#define FH_I06 0x4906 /* too many open files */
#define FH_I07 0x4907 /* a name or command too long for its index header field */
#define FH_I08 0x4908 /* input/output error, file too large, no space */
#define FH_I10 0x4910 /* shared open refused; permission denied */
#define FH_I11 0x4911 /* not a directory / is a directory; bad name */
#define FH_I12 0x4912 /* WRITAB without a record number */
#define FH_I15 0x4915 /* not an index: bad version word or a header field out of bounds */
#define FH_I16 0x4916 /* an index write without a key and without key ranges */
#define FH_I19 0x4919 /* end-of-record bytes contradict the open */
#define FH_I20 0x4920 /* index made for another operating-system type */
#define FH_I23 0x4923 /* not allowed on a file-list member; list members that do not fit together */
#define FH_I25 0x4925 /* exclusive open refused */
#define FH_I26 0x4926 /* write verb on a read-only file */
#define FH_I27 0x4927 /* outside the running transaction; transaction failure */
#define FH_I29 0x4929 /* a position record or its buffer does not fit */
#define FH_I30 0x4930 /* file to erase cannot be opened */
#define FH_I31 0x4931 /* file cannot be removed / linked; no copy block */
#define FH_I34 0x4934 /* UPDATE without a record read before */
#define FH_I35 0x4935 /* UPDATE of a space-compressed file */
#define FH_I37 0x4937 /* bad free-sector or deleted-record mark */
#define FH_I38 0x4938 /* INSERT without a record written or read before */
#define FH_I39 0x4939 /* INSERT after a record of another file */
#define FH_I40 0x4940 /* UPDATE or DELETE without a current record */
#define FH_I42 0x4942 /* unknown fragment type letter */
#define FH_I43 0x4943 /* fragment key number out of range or of an empty key */
#define FH_I44 0x4944 /* the record read is deleted */
#define FH_I45 0x4945 /* AAM index read, write or growth failed */
#define FH_I46 0x4946 /* no fragment of the search hits a bucket */
#define FH_I47 0x4947 /* slot larger than the record buffer */
#define FH_I53 0x4953 /* record to update or delete is deleted; delete failed */
#define FH_I54 0x4954 /* more fragments than a search holds */
#define FH_I55 0x4955 /* the key exists and duplicates are refused, or none is left */
#define FH_I57 0x4957 /* file list: the record read is no longer the one on disk */
#define FH_I58 0x4958 /* index tree sector fails its checks */
#define FH_I60 0x4960 /* index sector shorter than its structure (short read) */
#define FH_I65 0x4965 /* deleted-record count out of range */
#define FH_I66 0x4966 /* DELETE on variable-length records */
#define FH_I68 0x4968 /* DELETE beyond end of file or without record number */
#define FH_I69 0x4969 /* UPDATE of a record locked elsewhere */
#define FH_I72 0x4972 /* COPYFILE failed */
#define FH_I80 0x4980 /* any other system error; a short write */
#define FH_I81 0x4981 /* file manager transport or resource failure */
#define FH_I82 0x4982 /* file manager protocol failure */
#define FH_I83 0x4983 /* XML failure */
#define FH_I84 0x4984 /* XML schema failure */
#define FH_I99 0x4999 /* an index position beyond what its 32-bit pointers hold */

/* U: resources */
#define FH_U09 0x5509 /* out of memory */
#define FH_U33 0x5533 /* a record lock could not be recorded */
#define FH_U41 0x5541 /* FILEPI could not lock its group */

/* A: locking rules */
#define FH_A02 0x4102 /* FILEPI group busy, no wait asked */
#define FH_A03 0x4103 /* FILEPI member in a record-lock mode not allowed */
#define FH_A04 0x4104 /* read with lock on a file not shared, or inside FILEPI */
#define FH_A05 0x4105 /* read with lock on a file not in record-lock mode */

/* S: print files */
#define FH_S01 0x5301
#define FH_S10 0x5310
#define FH_S12 0x5312
#define FH_S15 0x5315
#define FH_S16 0x5316
#define FH_S20 0x5320

#endif /* FH_STATUS_H */
