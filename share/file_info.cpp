/*
 * Computes the SHA-1 digest and size of files given by full path, spreading many files over
 * threads. fileInfosOf hands each index to forEachInParallel. There the calling thread and its
 * helpers take indices from one atomic counter until all are taken. Each result goes into its own
 * slot of a vector sized beforehand, so writing the results needs no lock.
 */
#include "share/share.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "support/files.h"
#include "support/format.h"
#include "support/text.h"
#include "support/thread.h"

namespace {

constexpr uint32_t kBlockSize = 65536;
// Below this many files the threads cost more than they save.
constexpr size_t kFilesPerExtraThread = 16;

size_t hashingThreadCount(size_t files) {
  const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  // For example, 40 files give 40 / 16 = 2 threads. 10 files give 0, which is raised to 1, so the
  // caller works alone. The count never exceeds the number of processors.
  return std::clamp<size_t>(files / kFilesPerExtraThread, 1, processors);
}

}  // namespace

wHttpShare::FileInfo wHttpShare::fileInfoOf(const std::u16string& path) {
  FileInfo info;
  info.path = path;
  const std::optional<uint64_t> size = fileSizeOf(path);
  // A file whose size or contents cannot be read comes back with only its path set and an empty
  // hash.
  if (!size) return info;
  wFile file;
  if (file.open(path, true, false, true, false, false, kOpenExisting, 0) != 0) return info;
  auto block = std::make_unique<uint8_t[]>(kBlockSize);
  Sha1Context context;
  sha1Init(context);
  for (uint64_t offset = 0;;) {
    const wTransferResult read = file.transfer(kTransferRead, offset, block.get(), kBlockSize);
    if (read.error != 0) return info;
    if (read.transferred == 0) break;
    sha1Update(context, block.get(), read.transferred);
    offset += read.transferred;
  }
  const Sha1Digest digest = sha1Final(context);
  info.hash.assign(digest.begin(), digest.end());
  info.size = *size;
  return info;
}

std::vector<wHttpShare::FileInfo> wHttpShare::fileInfosOf(const std::vector<std::u16string>& paths) {
  std::vector<FileInfo> infos(paths.size());
  forEachInParallel(paths.size(), [&](size_t i) { infos[i] = fileInfoOf(paths[i]); });
  return infos;
}

void wHttpShare::forEachInParallel(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  const auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  // The caller is itself one of the threads, so only the count less one helpers are started.
  std::list<wThread> helpers(hashingThreadCount(count) - 1);
  int index = 0;
  for (wThread& helper : helpers) {
    helper.task = drain;
    helper.start(formatText(u"wHash #{}", index++));
  }
  drain();
  for (wThread& helper : helpers) helper.stop();
}
