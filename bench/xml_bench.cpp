// xml_bench.cpp - speed of the XML record tree on a generated document of
// 100,000 records of 10 fields (about 20 MB): loading against a bare expat
// parse of the same bytes, freeing against loading, and writing back twice
// the records against once.  Prints each measure beside its goal.
//   xml_bench [records]
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "xml/xml_tree.h"

namespace {

// Seconds on the monotonic clock, which setting the system time does not move; only differences
// between two calls mean anything.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string Generate(int records) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<file>\n";
  // A record with a five-digit id takes 203 bytes: 16 for the opening tag, 10 fields of 18, and 7
  // for the closing tag and LF. Reserving 215 keeps the string from being reallocated as it grows.
  s.reserve(static_cast<size_t>(records) * 215 + 64);
  char line[64];
  for (int r = 0; r < records; r++) {
    snprintf(line, sizeof line, "<rec id=\"%d\">", r);
    s += line;
    for (int f = 0; f < 10; f++) {
      // Record 42, field 3 gives <f3>v00000423</f3>: the record number padded to seven digits,
      // then the field digit.
      snprintf(line, sizeof line, "<f%d>v%07d%d</f%d>", f, r, f, f);
      s += line;
    }
    s += "</rec>\n";
  }
  s += "</file>\n";
  return s;
}

// The baseline: no handlers are set, so expat only scans and checks the text. Creating and freeing
// the parser count in the time, and the fastest of three rounds is returned.
double BareParse(const std::string &doc) {
  double best = 1e9;
  for (int round = 0; round < 3; round++) {
    double t0 = Now();
    XML_Parser p = XML_ParserCreate(nullptr);
    for (size_t off = 0; off < doc.size(); off += 4095) {
      size_t n = doc.size() - off < 4095 ? doc.size() - off : 4095;
      // The last argument marks the final piece: 10000 bytes go in as 4095, 4095 and 1810, and
      // only the third is final.
      if (XML_Parse(p, doc.data() + off, static_cast<int>(n), off + n == doc.size()) !=
          XML_STATUS_OK) {
        fprintf(stderr, "bare parse failed\n");
        exit(1);
      }
    }
    XML_ParserFree(p);
    double t = Now() - t0;
    if (t < best) best = t;
  }
  return best;
}

struct Loaded {
  double load = 1e9, release = 1e9, write = 1e9;
  uint32_t bytes = 0;
};

// Each round loads, writes and releases a fresh tree, in that order because the writer needs the
// tree.
Loaded Measure(const std::string &doc) {
  Loaded m;
  for (int round = 0; round < 3; round++) {
    XfileContext c;
    memset(&c, 0, sizeof c);
    c.writerOptions = FH_XFW_INDENT | FH_XFW_CRLF;
    double t0 = Now();
    uint32_t detail = XfileLoadText(&c, doc.data(), static_cast<uint32_t>(doc.size()), 0);
    double t1 = Now();
    if (detail) {
      fprintf(stderr, "load failed with detail %u\n", detail);
      exit(1);
    }
    // The first write has no buffer and only yields the size. It and the zero-filling of the
    // buffer stay outside the timed span.
    uint32_t size = 0;
    XfileWriteDocument(&c, nullptr, nullptr, &size);
    std::vector<char> out(size);
    uint32_t room = size;
    double t2 = Now();
    if (XfileWriteDocument(&c, nullptr, out.data(), &room) != 0) {
      fprintf(stderr, "write failed\n");
      exit(1);
    }
    double t3 = Now();
    XfileReleaseTree(&c);
    double t4 = Now();
    m.bytes = room;
    // Each minimum is kept on its own, so the three may come from different rounds.
    if (t1 - t0 < m.load) m.load = t1 - t0;
    if (t3 - t2 < m.write) m.write = t3 - t2;
    if (t4 - t3 < m.release) m.release = t4 - t3;
  }
  return m;
}

} // namespace

int main(int argc, char **argv) {
  int records = argc > 1 ? atoi(argv[1]) : 100000;
  std::string doc = Generate(records);
  // Doubling the records shows how writing scales: linear work gives a ratio near 2, quadratic
  // work near 4.
  std::string twice = Generate(records * 2);
  double bare = BareParse(doc);
  Loaded once = Measure(doc);
  Loaded two = Measure(twice);
  printf("document: %d records, %.1f MB\n", records, static_cast<double>(doc.size()) / 1e6);
  printf("bare expat parse  %8.3f s\n", bare);
  printf("load into tree    %8.3f s  %5.2f x bare   (goal <= 3.0)  %s\n", once.load,
         once.load / bare, once.load <= 3 * bare ? "met" : "MISSED");
  printf("free the tree     %8.3f s  %5.2f x load   (goal <= 1.0)  %s\n", once.release,
         once.release / once.load, once.release <= once.load ? "met" : "MISSED");
  printf("write back        %8.3f s  (%u bytes)\n", once.write, once.bytes);
  printf("write back x2     %8.3f s  %5.2f x once   (goal <= 2.2)  %s\n", two.write,
         two.write / once.write, two.write <= 2.2 * once.write ? "met" : "MISSED");
  // A missed goal shows only in the printed text; the exit status is still 0.
  return 0;
}
