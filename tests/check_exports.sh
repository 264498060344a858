#!/usr/bin/env bash
# The shared library is a 32-bit i386 ELF object with a soname that exports
# the binding entry and the host-visible data, and nothing internal.
set -euo pipefail
lib=$1
fail=0
readelf -h "$lib" | grep -q 'Class:.*ELF32' || { echo "not ELF32"; fail=1; }
readelf -h "$lib" | grep -q 'Machine:.*80386' || { echo "not i386"; fail=1; }
readelf -d "$lib" | grep -q 'SONAME.*libfhlib.so.1' || { echo "no soname"; fail=1; }
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
for s in FhStartup pGlobalFhData pGlobalU globalFhData ud U ErrTbl diagnostic \
         FhWriteToLogFncX FhShowDebugDataFncX FhIOErr FhMoveNameToUFcbName \
         FhInitFcb TxtFree OsMalloc FhEncode64 itoa LockFH TextLock TransRead \
         FhPathOpen MacroFN FhParseFN FhSqueezeCommand FhOpenD FhCloseD \
         FhTextRead FhGetCharF FhWriteD FhWritabD FhUpdateD FhDeleteD \
         FhFlushChar FhEndRecord FhWeofD FhPositEofD FhFpositD FhRepositD \
         FhSetbufD FhFlushD FhSetEor FhFilepi FhUnFilepi FhUnlock \
         FhOpenZor FhRead FhWrite FhLseek FhClose FhCloseAll FhGetFileName \
         FhOpenP FhOpenPfile FhPutP FhFlushP FhCloseP \
         FhOpenI FhPrepIEx FhPrepI FhCloseI IsiFree FhBuildIsiKeySpecsFromBuffer \
         FhFetchKeySpecsFromCmdLineI FhReadI FhReadKS FhReadKP FhReadKeyI FhCountI \
         FhWriteI FhInsertI FhUpdateI FhDeleteI FhBasicWriteI FhBasicInsertI \
         FetchIsiKeyFromBuf FhSelectRecordI ReadIsiData FhChkForSameFile ChkTxtName \
         ChkTxtDirect ChkTxt ChkIsiOrAamDirect UnixCheckFileByInode \
         FhOpenA FhPrepA FhCloseA AamFree FhWriteA FhBasicWriteA FhInsertA \
         FhReadA FhReadKG FhReadKGP FhFpositA FhRepositA \
         FhBasicInsertA FhUpdateA FhDeleteA FhSelectRecordA \
         FhWriteF FhUpdateF FhDeleteF FhBasicWriteF FindEorInBuffer \
         FhErase FhUnlinkZTF FhRename FhCopyFile OsCopyFile FhPath FhOpenTheFile \
         FhFindFile OsFetchFileStatistics FhGetFileInfo \
         FhXmlWriteInit FhXmlWriteStart FhXmlWriteElementStart FhXmlWriteElementEnd \
         FhXmlWriteElementString FhXmlWriteAttrStart FhXmlWriteAttrEnd FhXmlWriteAttrString \
         FhXmlWriteString FhXmlWriteCData FhXmlWriteComment FhXmlWritePI FhXmlWriteDocType \
         FhXmlWriteEnd FhXmlReadStart \
         FhSortIndex FhAamIndex FhCmdRecTimeOut FhCmdCleanup CmdCloseAllFiles CmdHelp hugemem \
         CmdInfoCallback CmdMalloc CmdFree CmdGetEnvFromRun CmdSetDefaults CmdFreeBuffers \
         CmdCloseInfoStream pCmdData gCmdLine gRecCountTimeOut gFormat gLongLongFormat BadIsi \
         parseMain sortOpen DetectInputEor WriteCmdLine GetPlbProfileStringUtil CmdGetEnv \
         Dpt2ZorFormatUtil _splitpath _makepath ZorStrCmp getDBPATH FindFile CreateExclusive \
         ctimex BreakUpCmdLine CmdOutInfoString CmdOutInfoStringCan OutWrite OutFlush \
         ZorSockStartup ZorSockTerminate ZorSockError ZorSockSetError ZorSockResolveAddr \
         ZorSockCreate ZorSockGetAltIp FhCompress FhSendCompress FhDeCompress \
         FhVerCompressBufferSize FhRecvMsgDeCompress FhRecvDataDeCompress FhPtrCompressionSetup \
         squareGenerateRoundkeys squareTransform squareEncrypt squareDecrypt EncryptBuffer \
         DecryptBuffer EncryptDecryptUserBuff Encrypt_Init_Key AdminCryptStartup BasicEncryption \
         FhLoadKeySetting gKeyPublic gKeyLogon gKeyAdminPub gKeyAdminLog gKeyProgram \
         gKeyCopyDecrypt gKeyCopyEncrypt gKeyDefFmPublic gKeyAdminPubDef gFmKeys gAdmKeys \
         DoSocketMsg DoSocketMsgTimed DoSocketData DoSocketDataIndirect DoSocketGetData \
         ResizeMsgBuffer FhSendMsgBufferSize FhIncreaseMainMsgBufferSize FhIncreaseMsgBufferSize \
         FhScanForFmanagerInfo FhScanForFmanagerInfo4Macro FhSetUseManagerIP FhCheckForMfdSize \
         FhCheckForMfdFile LogonToFileManager LogoffFromFileManager FhResetGlobalData \
         FhResetProgramName FhCheckKeepAlive FhSendKeepAliveToAllZordm FhSendKeepAliveToOneZordm \
         FhSuspendKeepAlive FhSuspendKeepAliveLong FhSuspendKeepAliveClear FhGetKeepAliveTime \
         FhGetKeepAliveSuspendCount FhDMKeepActiveLogoff \
         gFhLogPath gFhLogName gFhLogHand gFhLogInitialized gFhLogBuf gFhLogOffset \
         gFhLogExtendedError gFhLogLastError gFhLogpErrnoValue gFhLogErrno \
         FhVerifyLogInit FhVerifyLogOpen FhVerifyLogOpenEx FhVerifyLogClose \
         FhVerifyLogData FhVerifyOpenAndLogData FhVerifyMfdOpenAndLogData \
         FhVerifyLogSector FhVerifyTreeSector FhVerifyHeaderSector FhVerifyDDRSector \
         FhVerifyMorvex3LogData FhVerifyLogCopyIsi; do
  grep -qx "$s" <<<"$syms" || { echo "missing export: $s"; fail=1; }
done
# Internal routines stay inside the library.
for s in TransFindByFd ShareCls LockFileRecord FileTableClose ReadUSector \
         FilesCopyName FilesJoinPlbCurDir IsamInfoSummary \
         ManSendMsg ManRecvMsg ManSockSend ManReconnect SockParseHostPort; do
  if grep -qE "^(_Z[0-9]+)?${s}(P|i|$)" <<<"$syms"; then echo "internal symbol exported: $s"; fail=1; fi
done
[ $fail -eq 0 ] && echo "exports ok"
exit $fail
