// wendra02 of the bulletin-board read-log chain (see wendra.h).
#include "batch/logs/wendra.h"

int main() { return logbatch::Wendra_Main("wendra02"); }
