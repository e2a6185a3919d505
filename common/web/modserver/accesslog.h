// The module server's access log: one JSON line per request, written to a file
// that rolls by size. Rolled files are named by the time of the roll, gzipped when
// asked, and pruned by count and age. Credentials never reach the file: the
// redacted headers and query parameters are left out of the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/redact.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"

struct iovec;

namespace tvl::web::modserver {

struct Redaction;

struct RollOptions {
  std::string file;
  uint64_t roll_size = 10u << 20;  // bytes; 0 = never roll
  bool gzip = true;
  bool local_time = true;  // roll names in local time (else UTC)
  int keep = 10;           // rolled files kept; 0 = all
  int keep_days = 7;       // days a rolled file is kept; 0 = no limit
};

// Reads the "logs" entry of a configuration ({"file", "roll_size_mb", "roll_gzip",
// "roll_local_time", "roll_keep", "roll_keep_days"}).
Result<RollOptions> RollOptionsFromJson(const nlohmann::json& j);

// How lines travel from the requests to the file: a bounded queue that one writer
// thread empties, writing and flushing at most every `interval` or once `batch_bytes`
// wait; the first line after a spell of `interval` without any is written at once.
struct QueueOptions {
  size_t max_bytes = 4u << 20;    // queued and not yet written; a line beyond is dropped
  size_t batch_bytes = 1u << 20;  // the writer is woken at once when this much waits
  std::chrono::milliseconds interval{5};
};

// Appends whole lines in the order they were handed in; thread-safe. Files are
// created 0640.
//
// Write never waits on the disk: it copies the line into the calling thread's own
// part of a bounded queue and returns; threads that write at once share no lock and
// no buffer. One writer thread takes the threads' lines, one thread's part at a time
// (a thread waits at most for the writer's swap of its own part's buffers), and writes
// them straight from the threads' buffers, in the order they were handed in, rolling the
// file by rename when the next line would pass the roll size. A rolled file is then
// compressed and the rolled files pruned by a background thread, never by the
// writer nor under a lock of the queue.
// A line that finds the queue full is dropped and counted (Dropped); the writer
// reports new drops in the process log. A thread that ends gives its part back.
class RollingFile {
 public:
  explicit RollingFile(RollOptions o, QueueOptions q = {});
  // Writes what is queued. Compressions under way finish on their own thread.
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Opens (creates) the file and starts the writer. Once only.
  Status Open();
  // Queues `line` and a line end; any thread. Dropped when the queue is full; a
  // no-op before Open.
  void Write(std::string_view line);
  // Queues the access line of one request, the bytes AccessLine writes, formatted
  // straight into the calling thread's part of the queue (no copy of the line).
  // `ended`, when set, is the steady clock's reading at the reply's end that gave
  // `seconds`: the line's time is the wall clock then, found from it (WallSeconds)
  // without reading the wall clock again; unset, the wall clock now.
  void WriteAccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger, std::chrono::steady_clock::time_point ended = {});
  // Returns once every line queued before the call is written to the file.
  void Flush();
  // Flush, then waits until every rolled file is compressed and the rolled files
  // pruned (at shutdown, and for tests).
  void Drain();
  // Lines dropped on a full queue since Open.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  const RollOptions& Options() const { return o_; }

  // Tests: runs on the background thread with the path of each rolled file before
  // it is compressed, in the order of the rolls (process-wide; empty = none).
  static void SetBeforeCompressHook(std::function<void(const std::string& rolled)> hook);
  // Tests: runs on the writer thread before it writes each batch.
  static void SetBeforeWriteHook(std::function<void()> hook);
  // Tests: runs on the writer thread while it takes the lines, after each thread's
  // part it took.
  static void SetWhileTakingHook(std::function<void()> hook);

  // A thread's part of the queue (made at its first line, given back when it ends).
  struct ThreadLines;

 private:
  // Queues a line of at most `bound` bytes that fill(at) writes at `at`, returning
  // its length, and a line end.
  template <class Fill>
  void Queue(size_t bound, Fill&& fill);
  void WriterLoop();
  // Lines first to last (not included) of a part taken, one after another in the file.
  struct Run {
    ThreadLines* part;
    size_t first, last;
  };
  // Takes the lines handed in before the call into the runs, in the order handed in;
  // returns the queue's end it took them up to. Lines handed in meanwhile stay in
  // their parts for the next batch. The runs point into the parts taken, which are
  // held until GiveBackTaken.
  uint64_t Take(std::vector<Run>& runs);
  void GiveBackTaken();
  ThreadLines& Mine();
  void WriteBatch(const std::vector<Run>& runs);
  // Writes the pieces and empties the list.
  void WriteOut(std::vector<::iovec>& pieces);
  void Roll();

  RollOptions o_;
  QueueOptions q_;
  const uint64_t id_;    // tells this file's thread parts from another's
  int fd_ = -1;          // writer thread only, once started
  uint64_t size_ = 0;    // writer thread only
  std::atomic<uint64_t> dropped_{0};
  uint64_t reported_ = 0;  // writer thread: drops already reported

  // Every line takes its place in the queue's byte count (end_) and joins its
  // thread's part under that part's lock. So once the writer has read end_, every
  // line placed before it is in its part as soon as the part's lock is free: the
  // writer takes the parts one at a time and writes the lines placed before the end
  // it read, in the order of their places; a line handed in before another is
  // written with it or before it.
  std::mutex threads_mu_;  // the list
  std::vector<std::shared_ptr<ThreadLines>> threads_;
  std::vector<std::shared_ptr<ThreadLines>> held_;  // writer thread: the parts taken last
  std::atomic<uint64_t> end_{0};            // bytes handed in, dropped lines included
  std::atomic<uint64_t> taken_{0};          // end_ as the writer read it when it last took the lines
  std::atomic<uint64_t> dropped_bytes_{0};  // of the dropped lines
  std::atomic<uint64_t> dropped_taken_{0};  // dropped_bytes_ when the lines were taken
  std::atomic<bool> open_{false}, asleep_{false};

  // The writer's waits.
  std::mutex mu_;
  std::condition_variable wake_, written_;
  uint64_t done_ = 0;  // the queue's end written up to (under mu_)
  uint64_t flush_upto_ = 0;  // the end the latest flush waits for (under mu_)
  bool flush_ = false, stop_ = false;
  std::thread writer_;

  // Rolled files waiting for the background thread, which holds this state and
  // outlives the file when compressions are still under way.
  struct Background;
  std::shared_ptr<Background> bg_;
};

struct Redaction {
  std::vector<std::string> headers;  // names, any case
  std::vector<std::string> query;    // parameter names, exact
};

// The line of one request: time, request (remote address, protocol, method, host,
// URI and headers, minus the redacted ones), status, size and duration: one JSON
// object, its keys in sorted order, written straight from the request (no JSON
// tree); the same bytes nlohmann's dump gives for the same object.
std::string AccessLine(const Context& ctx, int status, size_t size, double seconds, const Redaction& r,
                       const std::string& logger);

// The wall clock's seconds since the epoch at the steady clock's reading `at` (one
// taken moments ago): `at` plus the offset between the two clocks, which is measured
// again whenever the one in hand is over 10 ms older than `at`, so that a step of the
// wall clock shows within that. Both clocks run at the rate the time service sets.
double WallSeconds(std::chrono::steady_clock::time_point at);

// Writes v as nlohmann's dump writes a double (its shortest round-trip form; "null"
// when not finite) at `out`, at most 32 bytes; returns the end. A duration measured
// in nanoseconds and a time of day in seconds take short paths to the same bytes.
char* JsonDoubleChars(char* out, double v);

// `target` without the redacted query parameters (the one redaction of every log).
using sutils::RedactTarget;

}  // namespace tvl::web::modserver
