// jorvi02 of the login-log chain (see jorvi.h).
#include "batch/logs/jorvi.h"

int main() { return logbatch::Jorvi_Main("jorvi02"); }
