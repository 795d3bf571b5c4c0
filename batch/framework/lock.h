// One run per family at a time. Every program of a family takes the family's run lock, a lock
// file beside the chain's flag file ("<FLAG_FILE_PATH>/<FLAG_FILE_NAME>.lock"), once its
// configuration is read, and holds it until the process ends. A second program of the family
// started meanwhile does not run: it neither works nor writes the flag (the running one's flag
// line must stand), logs why and ends with a failure.
//
// A whole chain holds the same lock: the chain runner (run-chain.sh) takes it before the first
// program and hands its open descriptor to every program it starts, by number, in
// BATCH_CHAIN_LOCK_FD. A program whose inherited descriptor is that lock file, locked, runs
// under the chain's lock; a program started alone meanwhile finds the lock held and does not
// run, so nothing can come between two programs of a running chain.
#pragma once

#include <cstdint>
#include <string>

namespace bat {

// "<flag file path>.lock".
std::string Bat_strRunLockPath();

// The environment variable that names the chain's inherited lock descriptor.
inline constexpr const char* kChainLockFdVariable = "BATCH_CHAIN_LOCK_FD";

// Takes the run lock without waiting. 0 when held (also when this process holds it already,
// or runs under its chain's lock).
// When another process holds it: logs "同じ処理系列のバッチが実行中のため処理を中止します。(<path>)"
// (code "9") and returns kNotStarted. When the lock file cannot be opened: logs the file's
// error text and "バッチの実行中確認ができません。" and returns kNotStarted; but when the flag
// folder does not exist it returns 0 without a lock, leaving the flag check and write to
// report the broken chain as they do.
std::int16_t Bat_funTakeRunLock();

// True when the run stopped because another run of the family held the lock.
bool Bat_RunLockWasBusy();

}  // namespace bat
