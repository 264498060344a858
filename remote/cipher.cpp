// cipher.cpp - the Square block cipher (128-bit key and block, 8 rounds,
// table-driven), the message cipher over it (whole blocks in code-book
// order, a rotated and masked tail), the key blocks and key sets, and the
// cipher callback a host installs.
//
// Words are little-endian: byte r of a row is bits 8r..8r+7, so a block's
// bytes are taken in memory order.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sys.h"
#include "fh_remote.h"

namespace {

// ---- GF(2^8) with the cipher's polynomial and the derived tables ----------

constexpr unsigned kRoot = 0x1F5;
// The schedules hold one row more than this, nine in all: one is mixed in before the first round
// and one after each round.
constexpr int kRounds = 8;

// Log and antilog tables of the powers of 2, which turn a field product into an addition of
// exponents. Everything is constexpr, so the tables are worked out at compile time.
struct Field {
  uint8_t exp[256] = {};
  uint8_t log[256] = {};
  constexpr Field() {
    exp[0] = 1;
    for (int i = 1; i < 256; i++) {
      unsigned j = static_cast<unsigned>(exp[i - 1]) << 1;
      // A carry out of bit 7 is folded back with the polynomial, so the power stays in one byte:
      // 0x80 doubled is 0x100, and 0x100 ^ 0x1F5 leaves 0xF5.
      if (j & 0x100) j ^= kRoot;
      exp[i] = static_cast<uint8_t>(j);
    }
    // The loop stops at 254 because exp[255] is 1 again; log[1] therefore keeps its initial 0.
    for (int i = 1; i < 255; i++)
      log[exp[i]] = static_cast<uint8_t>(i);
  }
  // Zero has no logarithm, so it is handled apart. The sum of two logs can reach 508 and is taken
  // modulo 255, the length of the cycle of powers.
  constexpr uint8_t Mul(uint8_t a, uint8_t b) const {
    return a && b ? exp[(log[a] + log[b]) % 255] : 0;
  }
  // Zero, which has no inverse, gives 0. For 1 the exponent is 255 - 0, which the modulo takes
  // back to 0, so 1 is its own inverse.
  constexpr uint8_t Inv(uint8_t a) const { return a ? exp[(255 - log[a]) % 255] : 0; }
};
constexpr Field kField;

// Everything the rounds look up, derived once from kField: the byte substitution and its inverse,
// the diffusion matrix and its inverse, the combined round tables, and the constants of the key
// schedule.
struct Tables {
  uint8_t se[256] = {}, sd[256] = {};
  uint8_t g[4][4] = {}, ig[4][4] = {};
  uint32_t te[4][256] = {}, td[4][256] = {};
  uint32_t offset[kRounds] = {};

  constexpr Tables() {
    // Substitution: the inverse in the field, then an affine map.
    constexpr uint8_t trans[9] = {0xd6, 0x7b, 0x3d, 0x1f, 0x0f, 0x05, 0x03, 0x01, 0xb1};
    for (int i = 0; i < 256; i++) {
      uint8_t in = i < 2 ? static_cast<uint8_t>(i) : kField.Inv(static_cast<uint8_t>(i));
      uint8_t out = 0;
      // Output bit 7 - t is the parity of the input bits that trans[t] selects; trans[8] is then
      // XORed over the whole byte. For input 1, trans[0] selects nothing and the next seven masks
      // each select bit 0, so out is 0x7f and se[1] is 0x7f ^ 0xb1 = 0xce.
      for (int t = 0; t < 8; t++) {
        uint8_t u = in & trans[t];
        int parity = 0;
        for (int b = 0; b < 8; b++)
          parity ^= (u >> b) & 1;
        out = static_cast<uint8_t>(out | (parity << (7 - t)));
      }
      se[i] = static_cast<uint8_t>(out ^ trans[8]);
    }
    for (int i = 0; i < 256; i++)
      sd[se[i]] = static_cast<uint8_t>(i);
    // Diffusion: the circulant matrix of 2, 1, 1, 3 and its inverse.
    constexpr uint8_t row[4] = {2, 1, 1, 3};
    // Each row is the one above it turned one place to the right: row 0 is 2, 1, 1, 3 and row 1 is
    // 3, 2, 1, 1. The te and td tables rely on this.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        g[i][j] = row[(4 + j - i) % 4];
    // Gauss-Jordan elimination on the matrix with the identity beside it: once the left half has
    // become the identity, the right half is the inverse. Subtraction in this field is XOR.
    uint8_t a[4][8] = {};
    for (int i = 0; i < 4; i++) {
      for (int j = 0; j < 4; j++)
        a[i][j] = g[i][j];
      a[i][i + 4] = 1;
    }
    for (int i = 0; i < 4; i++) {
      // A zero pivot cannot be inverted, so a lower row with a nonzero entry in this column is
      // swapped in. If there were none, the read past the array would stop the compile, as kT is
      // constexpr.
      if (a[i][i] == 0) {
        int t = i + 1;
        while (t < 4 && a[t][i] == 0)
          t++;
        for (int j = 0; j < 8; j++) {
          uint8_t x = a[i][j];
          a[i][j] = a[t][j];
          a[t][j] = x;
        }
      }
      uint8_t inv = kField.Inv(a[i][i]);
      for (int j = 0; j < 8; j++)
        a[i][j] = kField.Mul(a[i][j], inv);
      for (int t = 0; t < 4; t++) {
        if (t == i) continue;
        // The factor is saved first, because the loop below clears a[t][i] on its way along the
        // row.
        uint8_t f = a[t][i];
        for (int j = 0; j < 8; j++)
          a[t][j] ^= kField.Mul(a[i][j], f);
      }
    }
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        ig[i][j] = a[i][j + 4];
    // One entry joins substitution and diffusion of a byte. For s = se[x], e holds 2s, s, s and 3s
    // from the low byte up. The tables for k = 1 to 3 are the same word rotated left by 8k bits,
    // matching the circulant rows; k = 0 is kept apart because a shift by 32 is undefined.
    for (int x = 0; x < 256; x++) {
      uint32_t e = 0, d = 0;
      for (int j = 0; j < 4; j++) {
        e |= uint32_t{kField.Mul(se[x], g[0][j])} << (8 * j);
        d |= uint32_t{kField.Mul(sd[x], ig[0][j])} << (8 * j);
      }
      for (int k = 0; k < 4; k++) {
        te[k][x] = k ? (e << (8 * k)) | (e >> (32 - 8 * k)) : e;
        td[k][x] = k ? (d << (8 * k)) | (d >> (32 - 8 * k)) : d;
      }
    }
    // Successive doublings: 1, 2, 4 and so on up to 128 for the eighth round.
    uint8_t o = 1;
    for (int i = 0; i < kRounds; i++) {
      offset[i] = o;
      o = kField.Mul(2, o);
    }
  }
};
constexpr Tables kT;

inline uint32_t B(uint32_t w, int r) { return (w >> (8 * r)) & 0xFF; }
inline uint32_t Rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// One full round. Output word r gathers byte r of all four input words, which transposes the block
// while the tables substitute and mix. As each output needs every input word, in and out must be
// different arrays.
inline void Round(const uint32_t in[4], uint32_t out[4], const uint32_t (&t)[4][256],
                  const uint32_t rk[4]) {
  for (int r = 0; r < 4; r++)
    out[r] = t[0][B(in[0], r)] ^ t[1][B(in[1], r)] ^ t[2][B(in[2], r)] ^ t[3][B(in[3], r)] ^ rk[r];
}

// The last round substitutes and transposes but does not mix, so it uses the plain byte table s.
// Here too, in and out must not overlap.
inline void Final(const uint32_t in[4], uint32_t out[4], const uint8_t *s, const uint32_t rk[4]) {
  for (int r = 0; r < 4; r++)
    out[r] = (uint32_t{s[B(in[0], r)]} | uint32_t{s[B(in[1], r)]} << 8 |
              uint32_t{s[B(in[2], r)]} << 16 | uint32_t{s[B(in[3], r)]} << 24) ^
             rk[r];
}

// Runs both directions; only the schedule and the tables differ. The block is copied in and out
// with memcpy, so it needs no alignment.
void Crypt(void *block, uint32_t rk[9][4], const uint32_t (&t)[4][256], const uint8_t *s) {
  uint32_t a[4], b[4];
  memcpy(a, block, 16);
  for (int i = 0; i < 4; i++)
    a[i] ^= rk[0][i];
  // Two rounds a turn, from a to b and back, so nothing is copied between rounds. With eight
  // rounds i takes 1, 3 and 5, which covers rounds 1 to 6; round 7 and the final one follow.
  for (int i = 1; i + 1 < kRounds; i += 2) {
    Round(a, b, t, rk[i]);
    Round(b, a, t, rk[i + 1]);
  }
  Round(a, b, t, rk[kRounds - 1]);
  Final(b, a, s, rk[kRounds]);
  memcpy(block, a, 16);
}

// The count is taken modulo 16 and zero returns the word unchanged, which keeps both shifts
// between 1 and 15.
inline uint16_t Rotr16(uint16_t w, unsigned r) {
  r &= 15;
  return r ? static_cast<uint16_t>((w >> r) | (w << (16 - r))) : w;
}
inline uint16_t Rotl16(uint16_t w, unsigned r) {
  r &= 15;
  return r ? static_cast<uint16_t>((w << r) | (w >> (16 - r))) : w;
}

// Handles the bytes after the last whole block without changing their number. Each 16-bit word is
// rotated by its distance from the end and masked with tv; deciphering removes the mask first and
// then rotates back. With tail 5, the two words turn by 2 and 1 bits and the fifth byte is only
// XORed with the low byte of tv.
void Tail(uint8_t *p, uint32_t tail, uint16_t tv, bool encipher) {
  uint32_t k = tail / 2;
  for (uint32_t i = 0; i < k; i++) {
    uint16_t w = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    unsigned r = k - i;
    w = encipher ? static_cast<uint16_t>(Rotr16(w, r) ^ tv) : Rotl16(static_cast<uint16_t>(w ^ tv), r);
    p[2 * i] = static_cast<uint8_t>(w);
    p[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  if (tail & 1) p[tail - 1] ^= static_cast<uint8_t>(tv);
}

// Reverses the bytes of each 32-bit word in the whole blocks and of each 16-bit word in the rest;
// an odd last byte stays. Applying it twice restores the data, which is why the same call stands
// before and after the cipher.
void Swap(uint8_t *p, uint32_t length) {
  uint32_t blocks = length / 16;
  for (uint32_t i = 0; i < blocks * 4; i++) {
    uint8_t *w = p + 4 * i;
    uint8_t x = w[0];
    w[0] = w[3];
    w[3] = x;
    x = w[1];
    w[1] = w[2];
    w[2] = x;
  }
  uint8_t *t = p + blocks * 16;
  for (uint32_t i = 0; i < (length % 16) / 2; i++) {
    uint8_t x = t[2 * i];
    t[2 * i] = t[2 * i + 1];
    t[2 * i + 1] = x;
  }
}

// Only bytes 0 to 7 decide whether such a key counts as set, since bytes 8 to 15 may hold built-in
// values without any key having been configured.
bool HeadPresent(const uint8_t *key) {
  for (int i = 0; i < 8; i++)
    if (key[i]) return true;
  return false;
}
bool AnyPresent(const uint8_t *key) { return HeadPresent(key) || HeadPresent(key + 8); }

// ---- Key material --------------------------------------------------------
//
// The built-in bytes are the build's defaults; the key setting replaces
// them.  Nothing here writes key bytes to a log or an error text.

struct KeySlot {
  const char *name;
  uint8_t *block;
  bool headBuiltIn; // the head is material too (otherwise it is configured)
};

// Set on the first load attempt, whatever its result, so Encrypt_Init_Key does not read the
// setting again for each key.
bool gKeySettingRead;
// Whether the public and logon schedules in gFmKeys come from a key that is set. BasicEncryption
// tests them before it lets a connection use those schedules.
bool gFmPublicBuilt, gFmLogonBuilt;

} // namespace

extern "C" {

uint8_t gKeyPublic[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x17, 0xc3, 0x88, 0x2e, 0x91, 0x4d, 0x06};
uint8_t gKeyLogon[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xb4, 0x62, 0x0f, 0xd9, 0x73, 0x1c, 0xe5, 0x38};
uint8_t gKeyAdminPub[16] = {0x41, 0x9e, 0x27, 0xc6, 0x03, 0x7b, 0xd2, 0x55,
                            0x8c, 0x30, 0xf1, 0x6a, 0x19, 0xb7, 0x44, 0xe2};
uint8_t gKeyAdminLog[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x27, 0xdd, 0x90, 0x4e, 0xa3, 0x65, 0x0b, 0xfc};
uint8_t gKeyProgram[16] = {0x6e, 0x12, 0xa9, 0x3f, 0xc0, 0x58, 0x84, 0x1d,
                           0xf7, 0x2b, 0x96, 0x40, 0x5c, 0xe3, 0x0a, 0x71};
// The two copy keys have no built-in part and no name in the key setting, so all 16 bytes count
// when testing whether they are set.
uint8_t gKeyCopyDecrypt[16];
uint8_t gKeyCopyEncrypt[16];
uint8_t gKeyDefFmPublic[16] = {0x93, 0x0c, 0x5e, 0xb1, 0x46, 0xfa, 0x28, 0x7d,
                               0x5a, 0x17, 0xc3, 0x88, 0x2e, 0x91, 0x4d, 0x06};
uint8_t gKeyAdminPubDef[16] = {0x41, 0x9e, 0x27, 0xc6, 0x03, 0x7b, 0xd2, 0x55,
                               0x8c, 0x30, 0xf1, 0x6a, 0x19, 0xb7, 0x44, 0xe2};
KeyContext gFmKeys;
KeyContext gAdmKeys;
FhSquareSchedule gProgram_roundkeys_e, gProgram_roundkeys_d;
FhSquareSchedule gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d;
FhSquareSchedule gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d;
uint8_t gCopyDecryptBeingUsed;
uint8_t gCopyEncryptBeingUsed;

// Multiplies each word, taken as a row of four bytes, by the diffusion matrix. The result is built
// in r, so in and out may be the same array.
void squareTransform(const uint32_t in[4], uint32_t out[4]) {
  uint32_t r[4];
  for (int i = 0; i < 4; i++) {
    uint32_t w = 0;
    for (int j = 0; j < 4; j++) {
      uint8_t x = 0;
      for (int k = 0; k < 4; k++)
        x ^= kField.Mul(static_cast<uint8_t>(B(in[i], k)), kT.g[k][j]);
      w |= uint32_t{x} << (8 * j);
    }
    r[i] = w;
  }
  memcpy(out, r, sizeof r);
}

// The plain schedule k is built first, each word chaining on the one just made. The enciphering
// keys of rounds 0 to 7 then go through the diffusion, because the rounds mix before they add the
// key. Deciphering takes the plain keys backwards, and its last key is enc[0], the one added first
// when enciphering.
void squareGenerateRoundkeys(const uint8_t key[16], uint32_t enc[9][4], uint32_t dec[9][4]) {
  uint32_t k[kRounds + 1][4];
  memcpy(k[0], key, 16);
  for (int t = 1; t <= kRounds; t++) {
    k[t][0] = k[t - 1][0] ^ Rotr(k[t - 1][3], 8) ^ kT.offset[t - 1];
    k[t][1] = k[t - 1][1] ^ k[t][0];
    k[t][2] = k[t - 1][2] ^ k[t][1];
    k[t][3] = k[t - 1][3] ^ k[t][2];
  }
  for (int t = 0; t < kRounds; t++)
    squareTransform(k[t], enc[t]);
  memcpy(enc[kRounds], k[kRounds], 16);
  for (int t = 0; t < kRounds; t++)
    memcpy(dec[t], k[kRounds - t], 16);
  memcpy(dec[kRounds], enc[0], 16);
}

void squareEncrypt(void *block, uint32_t enc[9][4]) { Crypt(block, enc, kT.te, kT.se); }
void squareDecrypt(void *block, uint32_t dec[9][4]) { Crypt(block, dec, kT.td, kT.sd); }

// The buffer must hold 16 * blocks + tail bytes. Blocks are enciphered in place one by one, and
// tailValue masks what is left over.
void EncryptBuffer(void *buffer, uint32_t enc[9][4], uint32_t blocks, uint32_t tail,
                   uint16_t tailValue) {
  uint8_t *p = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < blocks; i++)
    squareEncrypt(p + 16 * i, enc);
  Tail(p + 16 * blocks, tail, tailValue, true);
}

void DecryptBuffer(void *buffer, uint32_t dec[9][4], uint32_t blocks, uint32_t tail,
                   uint16_t tailValue) {
  uint8_t *p = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < blocks; i++)
    squareDecrypt(p + 16 * i, dec);
  Tail(p + 16 * blocks, tail, tailValue, false);
}

void EncryptDecryptUserBuff(void *buffer, uint32_t length, int direction, KeyContext *c,
                            int swap) {
  // Anything unusable, mode 0 included, returns without touching the data, so a connection without
  // a cipher can make the same call.
  if (!c || !buffer || c->mode == 0 || c->mode > 2 || length == 0) return;
  if (direction != 1 && direction != 2) return;
  uint32_t(*enc)[4] = c->mode == 1 ? c->publicEnc : c->logonEnc;
  uint32_t(*dec)[4] = c->mode == 1 ? c->publicDec : c->logonDec;
  // The mask always comes from the enciphering schedule, also when deciphering, so both directions
  // use the same value.
  uint16_t tv = static_cast<uint16_t>(enc[0][3]);
  uint8_t *p = static_cast<uint8_t *>(buffer);
  if (swap) Swap(p, length);
  // The length need not be a multiple of 16: 37 bytes are two blocks and a tail of 5, and a
  // message below 16 bytes is all tail.
  if (direction == 1)
    EncryptBuffer(p, enc, length / 16, length % 16, tv);
  else
    DecryptBuffer(p, dec, length / 16, length % 16, tv);
  if (swap) Swap(p, length);
}

// Returns 0 when the keys were replaced, 1 when no setting is given, and -1 when the file is
// refused. Schedules already built do not change until Encrypt_Init_Key runs for their key.
int FhLoadKeySetting(void) {
  gKeySettingRead = true;
  const char *path = nullptr;
  if (pGlobalFhData && pGlobalFhData->LookupFnc) path = pGlobalFhData->LookupFnc("FH_KEYFILE");
  // The environment is asked only when the host's lookup gives no string at all; an empty string
  // from the lookup ends the search.
  if (!path) path = getenv("FH_KEYFILE");
  if (!path || !*path) return 1;
  int fd = SysOpen(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  char text[4096];
  ssize_t n = -1;
  // Key material must come from a file nobody else can have written.
  if (SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      (st.st_uid == geteuid() || st.st_uid == 0))
    n = SysRead(fd, text, sizeof text - 1);
  (void)SysClose(fd);
  // A read that fills the buffer may have cut the file short, so 4095 bytes or more are refused.
  if (n < 0 || n == static_cast<ssize_t>(sizeof text - 1)) return -1;
  text[n] = 0;
  const KeySlot slots[] = {
      {"public", gKeyPublic, false},       {"logon", gKeyLogon, false},
      {"adminpub", gKeyAdminPub, true},    {"adminlog", gKeyAdminLog, false},
      {"program", gKeyProgram, true},      {"defpublic", gKeyDefFmPublic, true},
      {"adminpubdef", gKeyAdminPubDef, true},
  };
  constexpr int kSlots = sizeof slots / sizeof slots[0];
  // Lines change only these copies. A bad line further down therefore leaves every key in use as
  // it was; the blocks are written together at the end.
  uint8_t staged[kSlots][16];
  for (int i = 0; i < kSlots; i++)
    memcpy(staged[i], slots[i].block, 16);
  // Lines "name = hex": 16 digits give the built-in bytes 8 to 15, 32
  // digits the whole block where its head is built in too.  Blank lines and
  // lines starting with '#' are skipped; anything else refuses the file.
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    char *p = line;
    while (*p == ' ' || *p == '\t')
      p++;
    if (*p && *p != '#' && *p != '\r') {
      char *eq = strchr(p, '=');
      if (!eq) return -1;
      char *nameEnd = eq;
      while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t'))
        nameEnd--;
      int slot = -1;
      // Lengths are compared before the bytes, so "admin" does not match "adminpub".
      for (int i = 0; i < kSlots; i++)
        if (static_cast<size_t>(nameEnd - p) == strlen(slots[i].name) &&
            memcmp(p, slots[i].name, static_cast<size_t>(nameEnd - p)) == 0)
          slot = i;
      if (slot < 0) return -1;
      char *h = eq + 1;
      while (*h == ' ' || *h == '\t')
        h++;
      uint8_t bytes[16];
      int digits = 0;
      for (; *h && *h != ' ' && *h != '\t' && *h != '\r'; h++) {
        int v = *h >= '0' && *h <= '9'   ? *h - '0'
                : *h >= 'a' && *h <= 'f' ? *h - 'a' + 10
                : *h >= 'A' && *h <= 'F' ? *h - 'A' + 10
                                         : -1;
        if (v < 0 || digits >= 32) return -1;
        // The first digit of a pair is the high half of the byte: "4a" first stores 0x40, then
        // adds 0x0a.
        if (digits % 2 == 0)
          bytes[digits / 2] = static_cast<uint8_t>(v << 4);
        else
          bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] | v);
        digits++;
      }
      // Sixteen digits replace the second half only and leave the head alone. Any other count, odd
      // ones included, refuses the file.
      if (digits == 16)
        memcpy(staged[slot] + 8, bytes, 8);
      else if (digits == 32 && slots[slot].headBuiltIn)
        memcpy(staged[slot], bytes, 16);
      else
        return -1;
    }
    if (!end) break;
    line = end + 1;
  }
  for (int i = 0; i < kSlots; i++)
    memcpy(slots[i].block, staged[i], 16);
  return 0;
}

// The schedules of a key that is set, else zeroed: whether it is set.
static bool BuildOrClear(const uint8_t *key, uint32_t enc[9][4], uint32_t dec[9][4]) {
  if (HeadPresent(key)) {
    squareGenerateRoundkeys(key, enc, dec);
    return true;
  }
  memset(enc, 0, 9 * sizeof enc[0]);
  memset(dec, 0, 9 * sizeof dec[0]);
  return false;
}

// Turns key bytes into schedules, so it must run again for a key after its bytes change. The first
// call also reads the key setting, before any schedule is built from the defaults.
void Encrypt_Init_Key(int keyNumber) {
  if (!gKeySettingRead) (void)FhLoadKeySetting();
  switch (keyNumber) {
  case 1:
    // A key that went away takes its schedules with it, so that no message
    // goes out under an old key.
    gFmPublicBuilt = BuildOrClear(gKeyPublic, gFmKeys.publicEnc, gFmKeys.publicDec);
    break;
  case 2:
    gFmLogonBuilt = BuildOrClear(gKeyLogon, gFmKeys.logonEnc, gFmKeys.logonDec);
    break;
  case 3:
    if (HeadPresent(gKeyAdminPub))
      squareGenerateRoundkeys(gKeyAdminPub, gAdmKeys.publicEnc, gAdmKeys.publicDec);
    break;
  case 4:
    if (HeadPresent(gKeyAdminLog))
      squareGenerateRoundkeys(gKeyAdminLog, gAdmKeys.logonEnc, gAdmKeys.logonDec);
    break;
  case 5:
    squareGenerateRoundkeys(gKeyProgram, gProgram_roundkeys_e, gProgram_roundkeys_d);
    break;
  case 9:
    // The flag drops first and rises only after the schedules are built, so it never stands for a
    // key that has been cleared.
    gCopyDecryptBeingUsed = 0;
    if (AnyPresent(gKeyCopyDecrypt)) {
      squareGenerateRoundkeys(gKeyCopyDecrypt, gCopyDecrypt_roundkeys_e, gCopyDecrypt_roundkeys_d);
      gCopyDecryptBeingUsed = 1;
    }
    break;
  case 10:
    gCopyEncryptBeingUsed = 0;
    if (AnyPresent(gKeyCopyEncrypt)) {
      squareGenerateRoundkeys(gKeyCopyEncrypt, gCopyEncrypt_roundkeys_e, gCopyEncrypt_roundkeys_d);
      gCopyEncryptBeingUsed = 1;
    }
    break;
  default:
    break;
  }
}

// Takes a key head as hex text, selector 1 for the admin public key and anything else for the
// admin logon key, then rebuilds both. A character that is no hex digit returns 0 before any key
// is changed.
int AdminCryptStartup(const char *hexText, int selector) {
  if (hexText) {
    uint64_t v = 0;
    for (const char *p = hexText; *p; p++) {
      int d = *p >= '0' && *p <= '9'   ? *p - '0'
              : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
              : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                       : -1;
      if (d < 0) return 0;
      v = v << 4 | static_cast<uint64_t>(d);
    }
    // A null text or a value of zero keeps the present head. Only bytes 0 to 7 are written, high
    // word first and each word in machine order: on a little-endian machine 0123456789abcdef is
    // stored as 67 45 23 01 ef cd ab 89.
    if (v) {
      uint8_t *key = selector == 1 ? gKeyAdminPub : gKeyAdminLog;
      uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
      memcpy(key, &hi, 4);
      memcpy(key + 4, &lo, 4);
    }
  }
  Encrypt_Init_Key(3);
  Encrypt_Init_Key(4);
  gAdmKeys.mode = 1;
  return 1;
}

// The callback behind all ciphering of messages. Operations 0 and 10 fill a connection's key
// context, 1 and 11 encipher, 2 and 12 decipher; an unknown operation is accepted and does
// nothing.
int BasicEncryption(int operation, void *data, int length, void *context) {
  KeyContext *c = static_cast<KeyContext *>(context);
  switch (operation) {
  case 0: {
    if (!c) return -1;
    // For operation 0 the length argument carries the server's flags, not a byte count.
    uint32_t flags = static_cast<uint32_t>(length);
    // The connection's wish is put into the shared set first, so that the copy over the whole
    // context does not lose it.
    gFmKeys.mode = c->mode;
    memcpy(c, &gFmKeys, sizeof *c);
    if (c->mode != 0) {
      // Enciphering under a public key that was never built would send the
      // logon key's head under a schedule of zeros.
      if (!gFmPublicBuilt) return -1;
      if (!(flags & FH_SRV_PUBLIC_KEY)) return -2;
      // A server that also has a logon key moves this connection to mode 2. Only the connection's
      // copy changes, not the shared set.
      if (flags & FH_SRV_LOGON_KEY) {
        c->mode = 2;
        if (!gFmLogonBuilt) return -3;
      }
    } else if (flags & FH_SRV_PUBLIC_KEY) {
      return -1;
    }
    return 0;
  }
  case 10:
    if (c) memcpy(c, &gAdmKeys, sizeof *c);
    return 0;
  case 1:
  case 11:
    EncryptDecryptUserBuff(data, static_cast<uint32_t>(length), 1, c, 0);
    return 0;
  case 2:
  case 12:
    EncryptDecryptUserBuff(data, static_cast<uint32_t>(length), 2, c, 0);
    return 0;
  default:
    return 0;
  }
}

} // extern "C"
