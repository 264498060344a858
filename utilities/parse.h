// parse.h - the pieces of the SORT and INDEX grammar (parse_main.cpp reads
// the command line; these read its key ranges, conditions and reformat
// specification into the command block).
#pragma once

#include "utilities/cmd_data.h"

// Columns counted from 1.  0 added, 1 overlap with a key byte, 2 more than
// 150 map entries.
int AddKeyRange(int first, int last);
// A simple condition at *pp (advanced): 1 parsed, 0 bad.
int ParsePsCondition(char **pp);
// The reformat items up to delimiter (or the end): the closing position,
// or null when bad.
char *ParseReformatSpec(char *p, char delimiter);
// An extended condition: the entry of its highest column, or null.
KeyMapEntry *GetPopt(char **pp);
int GetCol(char **pp);
int GetPoptOperator(char **pp);
int GetPoptLiteral(char **pp);
int GetPoptConnector(char **pp);
// Clears every term's result; the closing record.
CondTerm *ResetPoptState(void);
