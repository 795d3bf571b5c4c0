// qelta06 of the access-log statistics chain (see stat_steps.h).
#include "batch/statistics/stat_steps.h"

int main() { return statbatch::Stat_Main("qelta06"); }
