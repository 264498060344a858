// keepalive.cpp - connection upkeep: pings and suspensions of the
// keep-alive that the host (or the library around long local work) asks
// for, and the closing of connections held open without users.
#include <string.h>

#include "fh_remote.h"
#include "remote/net.h"
#include "remote/wire.h"

namespace {

// Walks the global connection list and sends header-only requests to records whose server flags
// allow them, using each record's own message buffer. Entry points that send hold a Guard for the
// whole walk and do nothing when the option is already off; the two getters only test the bit. The
// records' suspended and lastActivity fields carry state from one call to the next, and
// lastActivity decides when an idle connection is due for a ping.
ConnRecord *First() { return static_cast<ConnRecord *>(pGlobalFhData->connectionList); }

// Enabled: a host is bound and keep-alive is on.  While a keep-alive call
// works the bit is off, so that the host's event handler cannot start a
// second exchange from inside this one.
struct Guard {
  // True only in the instance that cleared the bit, so a nested Guard stays off and leaves the
  // restoring to the outer one.
  bool on = false;
  Guard() {
    GlobalFhData *g = pGlobalFhData;
    if (g && (g->options & FH_OPT_KEEPALIVE)) {
      on = true;
      g->options &= ~FH_OPT_KEEPALIVE;
    }
  }
  ~Guard() {
    if (on) pGlobalFhData->options |= FH_OPT_KEEPALIVE;
  }
};

FhErrorCode Exchange(ConnRecord *c, uint32_t code) {
  uint8_t *m = c->msgBuffer;
  memset(m, 0, kMsgHead);
  PutU32(m, kMsgHead);
  PutU32(m + kOffCode, code);
  return DoSocketMsg(c, 0);
}

// The suspended state is read first and written back afterwards, so a suspended connection stays
// suspended whatever the exchange does to the field.
void Ping(ConnRecord *c) {
  bool suspended = c->suspended == 1;
  (void)Exchange(c, suspended ? kReqSuspend : kReqKeepAlive);
  if (suspended) c->suspended = 1;
}

bool Takes(const ConnRecord *c) { return (c->serverFlags & FH_SRV_KEEPALIVE) && !c->dead; }
bool CanSuspend(const ConnRecord *c) { return Takes(c) && (c->serverFlags & FH_SRV_SUSPEND); }

} // namespace

extern "C" {

int FhCheckKeepAlive(void) {
  Guard guard;
  if (!guard.on) return 0;
  // With lastActivity 100, a clock of 130 sends nothing and 131 pings.
  int32_t now = gNet.now();
  for (ConnRecord *c = First(); c; c = c->next)
    if (Takes(c) && now - c->lastActivity > 30) Ping(c);
  return 0;
}

int FhSendKeepAliveToAllZordm(void) {
  Guard guard;
  if (!guard.on) return 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if (Takes(c)) Ping(c);
  return 0;
}

int FhSendKeepAliveToOneZordm(ConnRecord *c) {
  Guard guard;
  if (!guard.on || !c) return 0;
  if (c->serverFlags & FH_SRV_SUSPEND) Ping(c);
  return 0;
}

int FhSuspendKeepAlive(void) {
  Guard guard;
  if (!guard.on || (pGlobalU && pGlobalU->filepiList)) return 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if (CanSuspend(c)) {
      (void)Exchange(c, kReqSuspend);
      // Zero makes the connection look long idle, so FhCheckKeepAlive pings it on its next pass
      // once the clock exceeds 30.
      c->lastActivity = 0;
    }
  return 0;
}

int FhSuspendKeepAliveLong(uint8_t force) {
  Guard guard;
  if (!guard.on || (pGlobalU && pGlobalU->filepiList) || !pGlobalFhData->keepAliveHold) return 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if (CanSuspend(c) && (!c->suspended || force)) {
      FhErrorCode st = Exchange(c, kReqSuspend);
      c->lastActivity = 0;
      // Marked only on success; after a failure the next call tries again even without force.
      if (st == 0) c->suspended = 1;
    }
  return 0;
}

int FhSuspendKeepAliveClear(void) {
  Guard guard;
  if (!guard.on) return 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if (Takes(c) && c->suspended == 1) (void)Exchange(c, kReqKeepAlive);
  return 0;
}

// Finds the shortest nonzero interval among unsuspended connections: 60, 0 and 40 give 40. Zero
// means keep-alive is off or no connection qualifies.
uint32_t FhGetKeepAliveTime(void) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || !(g->options & FH_OPT_KEEPALIVE)) return 0;
  uint32_t best = 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if ((c->serverFlags & FH_SRV_KEEPALIVE) && !c->suspended && c->keepAliveSecs &&
        (best == 0 || c->keepAliveSecs < best))
      best = c->keepAliveSecs;
  return best;
}

// -1 means keep-alive is off, as distinct from 0 for no suspended connection.
int FhGetKeepAliveSuspendCount(void) {
  GlobalFhData *g = pGlobalFhData;
  if (!g || !(g->options & FH_OPT_KEEPALIVE)) return -1;
  int n = 0;
  for (ConnRecord *c = First(); c; c = c->next)
    if ((c->serverFlags & FH_SRV_KEEPALIVE) && c->suspended == 1) n++;
  return n;
}

int FhDMKeepActiveLogoff(uint8_t keep) {
  GlobalFhData *g = pGlobalFhData;
  UArea *u = pGlobalU;
  if (!g || !u) return 0;
  if (!(g->options & FH_OPT_KEEPALIVE)) return u->keepActive;
  Guard guard;
  uint8_t remember = keep ? u->keepActive : 0;
  // LogoffFromFileManager keeps an unused record while this is 1, so it must be cleared before the
  // walk.
  u->keepActive = 0;
  for (ConnRecord *c = First(), *next; c; c = next) {
    // Fetched first because the logoff can free c.
    next = c->next;
    if (c->useCount == 0) (void)LogoffFromFileManager(c);
  }
  u->keepActive = remember;
  return remember;
}

} // extern "C"
