// The block-buffer pool of a connection: the buffers that fetches bind columns to.
#include "platform/odbc/internal.h"

namespace odbc::detail {

BlockBuffer DbcState::TakeBuffer(size_t size) {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (size_t i = pool.size(); i-- > 0;) {
      if (pool[i].size < size) continue;
      BlockBuffer b = std::move(pool[i]);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      poolBytes -= b.size;
      return b;
    }
  }
  // Default-initialised, not cleared: the driver writes what is read.
  return {std::unique_ptr<char[]>(new char[size]), size};
}

void DbcState::GiveBuffer(BlockBuffer b) {
  if (!b.bytes) return;
  std::lock_guard<std::mutex> lock(poolMutex);
  if (poolBytes + b.size > kPoolBytes) return;
  poolBytes += b.size;
  pool.push_back(std::move(b));
}

}  // namespace odbc::detail
