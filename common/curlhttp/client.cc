#include "common/curlhttp/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/concurrent/blocking.h"
#include "common/concurrent/sleep.h"
#include "common/curlhttp/easy.h"
#include "common/curlhttp/trust.h"
#include "common/log/log.h"

namespace tvl::curlhttp {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::string out;
  *ok = false;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    *ok = true;
  }
  return out;
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

bool Readable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The handles of one client kept from one exchange to the next, so that a later request
// to the same host goes over a connection left open by an earlier one. Each easy handle
// lives in a multi handle of its own (whose connection cache it uses, for whole and
// streamed answers alike); all of them share the TLS sessions and the DNS cache, so a
// fresh connection resumes the TLS session instead of a full handshake. A handle is
// reset of every per-request option before it goes back.
class HandlePool {
 public:
  struct Lease {
    CURL* h = nullptr;
    CURLM* m = nullptr;
  };

  HandlePool() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~HandlePool() {
    for (auto& l : idle_) Free(l);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  CURLSH* Share() const { return share_; }

  // An idle pair (the one used last) or a new one; `h` is null when libcurl could not
  // make one.
  Lease Take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        Lease out = idle_.back();
        idle_.pop_back();
        return out;
      }
    }
    Lease out{curl_easy_init(), curl_multi_init()};
    if (out.h == nullptr || out.m == nullptr) {
      Free(out);
      return {};
    }
    return out;
  }

  // Takes a pair back (not in its multi handle any more): its options are reset, its
  // open connections kept.
  void Give(Lease l) {
    if (l.h == nullptr) return;
    curl_easy_reset(l.h);
    std::unique_lock lk(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(l);
      return;
    }
    lk.unlock();
    Free(l);
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  static void Free(Lease& l) {
    if (l.m != nullptr) curl_multi_cleanup(l.m);
    if (l.h != nullptr) curl_easy_cleanup(l.h);
    l = {};
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks_[size_t(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks_[size_t(data)].unlock();
  }

  static constexpr size_t kLockKinds = size_t(CURL_LOCK_DATA_LAST);
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLockKinds];
  std::mutex mu_;
  std::vector<Lease> idle_;
};

// One try of one request: the easy handle with everything hung on it, and the state
// its callbacks share. Made and used by one thread at a time.
class Exchange {
 public:
  enum class Mode { kSink, kBuffer };

  Exchange(const Client& c, const Request& req, std::stop_token stop, Mode mode)
      : cfg_(c.cfg_), ca_blob_(c.ca_blob_), pool_(c.pool_), req_(req), stop_(std::move(stop)), mode_(mode) {
    lease_ = pool_->Take();
    // An open body without a stall limit of its own stalls at the overall limit, so
    // that nothing waits for ever.
    stall_ = cfg_.stall.count() > 0 || mode_ == Mode::kSink ? cfg_.stall : cfg_.timeout;
  }

  ~Exchange() {
    if (in_multi_) curl_multi_remove_handle(lease_.m, lease_.h);
    // Reset first: the handle must not point at the lists freed below.
    pool_->Give(lease_);
    curl_mime_free(mime_);
    curl_slist_free_all(hdrs_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Builds the handle. Errors: no handle, an unreadable upload file.
  Status Setup() {
    if (lease_.h == nullptr) return Err("curl_easy_init failed");
    CURL* h = lease_.h;
    if (pool_->Share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->Share());
    curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    if (cfg_.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(cfg_.connect_timeout.count()));
    }
    if (mode_ == Mode::kSink && cfg_.timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(cfg_.timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (ca_blob_) {
      curl_blob blob{const_cast<char*>(ca_blob_->data()), ca_blob_->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (cfg_.follow_redirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    }
    if (cfg_.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, cfg_.buffer_size);
    if (!req_.bearer.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, long(CURLAUTH_BEARER));
      curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, req_.bearer.c_str());
    }

    const std::string& m = req_.method;
    if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (!req_.parts.empty()) {
      if (auto s = SetParts(); !s) return s;
    } else if (req_.source) {
      const auto& src = *req_.source;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      if (m == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(src.length));
      } else {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(src.length));
      }
      if (!req_.content_type.empty()) AddHeader("Content-Type: " + req_.content_type);
    } else if (req_.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req_.body->size()));
      if (!req_.content_type.empty()) AddHeader("Content-Type: " + req_.content_type);
    }
    const bool has_body = req_.body || req_.source || !req_.parts.empty();
    if (m == "POST" && !has_body) {
      // An empty POST still says so ("Content-Length: 0").
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }
    // The method as given: a body must not turn a GET or PUT into a POST.
    if (m != "HEAD" && m != "POST" && !(m == "GET" && !has_body)) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (req_.range) AddHeader("Range: " + RangeHeader(*req_.range));
    for (const auto& [k, v] : cfg_.default_headers) AddHeader(v.empty() ? k + ";" : k + ": " + v);
    // "Name;" is libcurl's way of sending a header with an empty value.
    for (const auto& [k, v] : req_.headers) AddHeader(v.empty() ? k + ";" : k + ": " + v);
    AddHeader("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    last_move_ = Clock::now();
    return Ok();
  }

  CURL* Handle() const { return lease_.h; }
  CURLM* Multi() const { return lease_.m; }

  // Puts the handle into its multi handle (for the transfer to be moved on there).
  bool Add() {
    in_multi_ = curl_multi_add_handle(lease_.m, lease_.h) == CURLM_OK;
    return in_multi_;
  }
  // Takes it out again: a finished transfer leaves its connection open for the next,
  // an unfinished one closes it.
  void Remove() {
    if (in_multi_) curl_multi_remove_handle(lease_.m, lease_.h);
    in_multi_ = false;
  }

  // Runs the whole transfer in the handle's multi handle.
  CURLcode Perform() {
    if (!Add()) return Fail(CURLE_FAILED_INIT, "curl_multi_add_handle failed");
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(lease_.m, &running);
      if (mc != CURLM_OK) {
        rc = Fail(CURLE_FAILED_INIT, std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(lease_.m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          rc = msg->data.result;
        }
      }
      if (done) break;
      if (running == 0) {
        rc = CURLE_GOT_NOTHING;
        break;
      }
      mc = curl_multi_poll(lease_.m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        rc = Fail(CURLE_FAILED_INIT, std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
        break;
      }
    }
    Remove();
    return rc;
  }

  // The error of a failed transfer, in the caller's terms.
  Error Failure(CURLcode rc) const {
    if (canceled_ || stop_.stop_requested()) return Error(std::string(kErrCanceled));
    if (!sink_status_) return sink_status_.error();
    std::string text;
    if (stalled_) {
      text = std::string(kErrStalled) + ": no byte moved for " + std::to_string(stall_.count()) + " ms";
    } else {
      text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    }
    if (!source_status_) text = source_status_.error().msg;
    // libcurl's texts may quote the URL: never with its query.
    if (auto at = text.find(req_.url); at != std::string::npos && !req_.url.empty()) {
      text.replace(at, req_.url.size(), RedactURL(req_.url));
    }
    return Error(req_.method + " " + RedactURL(req_.url) + ": " + text);
  }

  // Whether a failed try may be sent again.
  bool MayRepeat() const {
    if (got_head_line_ || canceled_ || stop_.stop_requested() || !sink_status_) return false;
    if (!Repeatable(req_.method)) return false;
    if (req_.source && !req_.source->rewind) return false;
    for (const auto& p : req_.parts) {
      if (p.source && !p.source->rewind) return false;
    }
    return true;
  }

  // Starts the bodies over for a new try.
  Status Rewind() {
    if (req_.source && req_.source->rewind) {
      if (auto s = req_.source->rewind(); !s) return s;
    }
    for (auto& p : req_.parts) {
      if (p.source && p.source->rewind) {
        if (auto s = p.source->rewind(); !s) return s;
      }
    }
    return Ok();
  }

  // ---- state shared with the callers ----
  StreamSink* sink = nullptr;
  bool drop_500 = false;  // a 500 answer is dropped (and sent again)
  bool head_done = false;
  bool dropped = false;
  int status = 0;
  HeaderMap headers;
  // kBuffer: the body bytes not yet read, from `head_`; paused when full.
  std::vector<char> buf;
  size_t head = 0;
  bool paused = false;
  // Waiting for the network starts now (an open Body's reader came back).
  void Waiting() { wait_from_ = Clock::now(); }
  // Whether nothing moved for longer than the stall limit while the reader waited
  // (then marked as stalled).
  bool StallExpired() {
    if (stall_.count() <= 0 || paused) return false;
    if (Clock::now() - std::max(last_move_, wait_from_) <= stall_) return false;
    stalled_ = true;
    return true;
  }
  bool Canceled() const { return canceled_ || stop_.stop_requested(); }
  const Status& SinkStatus() const { return sink_status_; }
  const std::string& Method() const { return req_.method; }
  const std::string& URL() const { return req_.url; }

  // Decides about the answer once its head is complete.
  bool Head() {
    head_done = true;
    long code = 0;
    curl_easy_getinfo(lease_.h, CURLINFO_RESPONSE_CODE, &code);
    status = int(code);
    if (status == 500 && drop_500) {
      dropped = true;
      return true;
    }
    if (sink != nullptr && sink->on_head) {
      sink_status_ = sink->on_head(status, headers);
      if (!sink_status_) return false;
    }
    return true;
  }

 private:
  void AddHeader(const std::string& line) { hdrs_ = curl_slist_append(hdrs_, line.c_str()); }

  // Notes a failure of the multi interface as the transfer's error text.
  CURLcode Fail(CURLcode rc, const std::string& text) {
    std::snprintf(errbuf_, sizeof errbuf_, "%s", text.c_str());
    return rc;
  }

  Status SetParts() {
    mime_ = curl_mime_init(lease_.h);
    for (auto& p : req_.parts) {
      curl_mimepart* part = curl_mime_addpart(mime_);
      curl_mime_name(part, p.name.c_str());
      if (!p.file.empty()) {
        if (!Readable(p.file) || curl_mime_filedata(part, p.file.c_str()) != CURLE_OK) {
          return Err("open " + p.file + ": cannot read the file to upload");
        }
        curl_mime_filename(part, (p.filename.empty() ? BaseName(p.file) : p.filename).c_str());
      } else if (p.source) {
        curl_mime_data_cb(part, curl_off_t(p.source->length), OnPartRead, OnPartSeek, nullptr, &p);
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      }
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(lease_.h, CURLOPT_MIMEPOST, mime_);
    return Ok();
  }

  void Moved() { last_move_ = Clock::now(); }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    ex->got_head_line_ = true;
    ex->Moved();
    FoldHeaderLine(line, ex->headers);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(ex->lease_.h, CURLINFO_RESPONSE_CODE, &code);
      const bool interim = code / 100 == 1;
      const bool redirected = ex->cfg_.follow_redirects && IsRedirect(code) && ex->headers.contains("location");
      if (!interim && !redirected && !ex->head_done && !ex->Head()) return 0;
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    if (ex->stop_.stop_requested()) {
      ex->canceled_ = true;
      return 0;
    }
    ex->Moved();
    if (!ex->head_done && !ex->Head()) return 0;
    if (ex->dropped) return len;
    if (ex->mode_ == Mode::kBuffer) {
      const size_t held = ex->buf.size() - ex->head;
      if (held > 0 && held + len > ex->cfg_.read_ahead) {
        ex->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (ex->head > 0 && ex->head == ex->buf.size()) {
        ex->buf.clear();
        ex->head = 0;
      }
      ex->buf.insert(ex->buf.end(), data, data + len);
      return len;
    }
    if (ex->sink != nullptr && ex->sink->on_body) {
      ex->sink_status_ = ex->sink->on_body(std::string_view(data, len));
      if (!ex->sink_status_) return 0;
    }
    return len;
  }

  Result<size_t> ReadSource(BodySource& src, char* buf, size_t len) {
    if (!src.read) return size_t{0};
    return src.read(std::span<char>(buf, len));
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->stop_.stop_requested()) {
      ex->canceled_ = true;
      return CURL_READFUNC_ABORT;
    }
    auto r = ex->ReadSource(*ex->req_.source, buf, size * n);
    if (!r) {
      ex->source_status_ = std::unexpected(r.error());
      return CURL_READFUNC_ABORT;
    }
    ex->Moved();
    return *r;
  }

  static size_t OnPartRead(char* buf, size_t size, size_t n, void* arg) {
    auto* p = static_cast<Part*>(arg);
    auto r = p->source->read(std::span<char>(buf, size * n));
    if (!r) return CURL_READFUNC_ABORT;
    return *r;
  }

  static int OnPartSeek(void* arg, curl_off_t off, int origin) {
    auto* p = static_cast<Part*>(arg);
    if (off != 0 || origin != SEEK_SET || !p->source->rewind) return CURL_SEEKFUNC_CANTSEEK;
    return p->source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* ex = static_cast<Exchange*>(user);
    if (ex->stop_.stop_requested()) {
      ex->canceled_ = true;
      return 1;
    }
    auto now = Clock::now();
    if (dlnow != ex->dl_seen_ || ulnow != ex->ul_seen_) {
      ex->dl_seen_ = dlnow;
      ex->ul_seen_ = ulnow;
      ex->last_move_ = now;
    }
    if (ex->stall_.count() > 0 && !ex->paused) {
      auto since = std::max(ex->last_move_, ex->wait_from_);
      if (now - since > ex->stall_) {
        ex->stalled_ = true;
        return 1;
      }
    }
    return 0;
  }

  const ClientConfig cfg_;
  std::shared_ptr<const std::string> ca_blob_;
  std::shared_ptr<HandlePool> pool_;
  HandlePool::Lease lease_;
  bool in_multi_ = false;
  curl_slist* hdrs_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::chrono::milliseconds stall_{0};
  Request req_;  // a copy: the handle points into it for the whole transfer
  std::stop_token stop_;
  Mode mode_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool got_head_line_ = false;
  bool canceled_ = false;
  bool stalled_ = false;
  Status sink_status_;
  Status source_status_;
  curl_off_t dl_seen_ = 0, ul_seen_ = 0;
  Clock::time_point last_move_{}, wait_from_{};
};

namespace {

// An open answer whose body is pulled through the multi interface.
class MultiBody final : public Body {
 public:
  explicit MultiBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)), m_(ex_->Multi()) {}
  ~MultiBody() override { Close(); }

  int Status() const override { return ex_ ? ex_->status : status_; }
  const HeaderMap& Headers() const override { return ex_ ? ex_->headers : headers_; }

  // Moves the transfer on until the head is complete or the transfer ended.
  Result<bool> WaitHead() {
    while (!ex_->head_done && !done_) {
      if (auto s = Pump(); !s) return std::unexpected(s.error());
    }
    return ex_->head_done;
  }
  bool Done() const { return done_; }
  CURLcode Code() const { return result_; }
  Exchange& Ex() { return *ex_; }

  Result<size_t> Read(std::span<char> out) override {
    if (!ex_) return Err("read of a closed body");
    bool waited = false;
    for (;;) {
      auto& ex = *ex_;
      const size_t held = ex.buf.size() - ex.head;
      if (held > 0) {
        size_t n = std::min(held, out.size());
        std::memcpy(out.data(), ex.buf.data() + ex.head, n);
        ex.head += n;
        if (ex.head == ex.buf.size()) {
          ex.buf.clear();
          ex.head = 0;
        }
        return n;
      }
      if (done_) {
        if (result_ != CURLE_OK) return std::unexpected(ex.Failure(result_));
        return size_t{0};
      }
      if (out.empty()) return size_t{0};
      if (!waited) {
        ex.Waiting();
        waited = true;
      }
      if (ex.paused) {
        ex.paused = false;
        curl_easy_pause(ex.Handle(), CURLPAUSE_CONT);
        continue;
      }
      if (auto s = Pump(); !s) return std::unexpected(s.error());
    }
  }

  void Close() override {
    if (!ex_) return;
    status_ = ex_->status;
    headers_ = ex_->headers;
    ex_->Remove();
    ex_.reset();
    m_ = nullptr;
  }

 private:
  // One round of the transfer: perform, note its end, wait a little for the socket.
  tvl::Status Pump() {
    concurrent::ScopedBlocking blocking;
    int running = 0;
    CURLMcode mc = curl_multi_perform(m_, &running);
    if (mc != CURLM_OK) return Err(std::string("curl_multi_perform: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || running == 0) {
      done_ = true;
      return Ok();
    }
    if (ex_->buf.size() > ex_->head || ex_->head_done != head_seen_) {
      head_seen_ = ex_->head_done;
      return Ok();
    }
    if (ex_->paused) return Ok();
    if (ex_->Canceled()) {
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return Ok();
    }
    if (ex_->StallExpired()) {
      done_ = true;
      result_ = CURLE_OPERATION_TIMEDOUT;
      return Ok();
    }
    mc = curl_multi_poll(m_, nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) return Err(std::string("curl_multi_poll: ") + curl_multi_strerror(mc));
    return Ok();
  }

  std::unique_ptr<Exchange> ex_;
  CURLM* m_ = nullptr;
  bool done_ = false;
  bool head_seen_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  HeaderMap headers_;
};

}  // namespace

Part FilePart(std::string name, std::string path, std::string filename) {
  Part p;
  p.name = std::move(name);
  p.file = std::move(path);
  p.filename = std::move(filename);
  return p;
}

std::string TrustBlob(const ClientConfig& cfg) {
  if (cfg.ca_file.empty()) return {};
  std::string blob;
  std::vector<std::string> paths;
  if (!cfg.ca_only) paths.emplace_back(kSystemBundle);
  paths.push_back(cfg.ca_file);
  for (const auto& path : paths) {
    bool ok = false;
    std::string text = ReadWholeFile(path, &ok);
    if (ok) {
      blob += text;
      blob += '\n';
    } else if (path == cfg.ca_file) {
      TVL_LOGE("cannot read the CA bundle {}", path);
    }
  }
  // An unreadable bundle trusts nothing rather than falling back to the defaults.
  if (blob.empty()) blob = "\n";
  return blob;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  GlobalInit();
  pool_ = std::make_shared<HandlePool>();
  if (!cfg_.ca_file.empty()) ca_blob_ = std::make_shared<const std::string>(TrustBlob(cfg_));
}

Result<int> Client::DoStream(const Request& req, StreamSink& sink, std::stop_token stop) const {
  int repeats_500 = 0, repeats_void = 0;
  for (;;) {
    if (stop.stop_requested()) return Err(std::string(kErrCanceled));
    Exchange ex(*this, req, stop, Exchange::Mode::kSink);
    if (auto s = ex.Setup(); !s) return std::unexpected(s.error());
    ex.sink = &sink;
    ex.drop_500 = repeats_500 < cfg_.retries_on_500;
    CURLcode rc;
    {
      concurrent::ScopedBlocking blocking;
      rc = ex.Perform();
    }
    if (rc == CURLE_OK && !ex.head_done && !ex.Head()) return std::unexpected(ex.SinkStatus().error());
    if (rc == CURLE_OK && ex.dropped) {
      ++repeats_500;
      if (cfg_.log) TVL_LOGD("http {} {} -> 500, sent again", req.method, RedactURL(req.url));
      if (!concurrent::SleepFor(cfg_.retry_wait, stop)) return Err(std::string(kErrCanceled));
      continue;
    }
    if (rc != CURLE_OK) {
      Error e = ex.Failure(rc);
      if (ex.MayRepeat() && repeats_void < cfg_.retries_without_answer) {
        ++repeats_void;
        if (cfg_.log) TVL_LOGD("http {} failed, sent again: {}", req.method, e.msg);
        if (!concurrent::SleepFor(cfg_.retry_wait, stop)) return Err(std::string(kErrCanceled));
        if (auto s = ex.Rewind(); !s) return std::unexpected(s.error());
        continue;
      }
      if (cfg_.log && e.msg != kErrCanceled) TVL_LOGD("http failed: {}", e.msg);
      return std::unexpected(std::move(e));
    }
    if (cfg_.log) TVL_LOGD("http {} {} -> {}", req.method, RedactURL(req.url), ex.status);
    return ex.status;
  }
}

Result<Response> Client::Do(const Request& req, std::stop_token stop, size_t body_limit) const {
  const size_t limit = body_limit > 0 ? body_limit : cfg_.body_limit;
  Response res;
  StreamSink sink;
  sink.on_head = [&](int status, const HeaderMap& h) -> Status {
    res.status = status;
    res.headers = h;
    res.body.clear();
    return Ok();
  };
  sink.on_body = [&](std::string_view chunk) -> Status {
    if (res.body.size() + chunk.size() > limit) {
      return Err("answer body larger than " + std::to_string(limit) + " bytes");
    }
    res.body.append(chunk);
    return Ok();
  };
  auto st = DoStream(req, sink, stop);
  if (!st) return std::unexpected(st.error());
  return res;
}

Result<std::unique_ptr<Body>> Client::Open(const Request& req, std::stop_token stop) const {
  int repeats = 0;
  for (;;) {
    if (stop.stop_requested()) return Err(std::string(kErrCanceled));
    auto ex = std::make_unique<Exchange>(*this, req, stop, Exchange::Mode::kBuffer);
    if (auto s = ex->Setup(); !s) return std::unexpected(s.error());
    if (!ex->Add()) return Err("curl_multi_add_handle failed");
    auto body = std::make_unique<MultiBody>(std::move(ex));
    auto head = body->WaitHead();
    if (!head) return std::unexpected(head.error());
    if (*head) {
      if (cfg_.log) TVL_LOGD("http {} {} -> {} (streamed)", req.method, RedactURL(req.url), body->Status());
      return std::unique_ptr<Body>(std::move(body));
    }
    // Ended before an answer came.
    Error e = body->Ex().Failure(body->Code() == CURLE_OK ? CURLE_GOT_NOTHING : body->Code());
    if (body->Ex().MayRepeat() && repeats < cfg_.retries_without_answer) {
      ++repeats;
      if (cfg_.log) TVL_LOGD("http {} failed, sent again: {}", req.method, e.msg);
      if (auto s = body->Ex().Rewind(); !s) return std::unexpected(s.error());
      body.reset();
      if (!concurrent::SleepFor(cfg_.retry_wait, stop)) return Err(std::string(kErrCanceled));
      continue;
    }
    if (cfg_.log && e.msg != kErrCanceled) TVL_LOGD("http failed: {}", e.msg);
    return std::unexpected(std::move(e));
  }
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  // User information ("https://user:secret@host/…") never shows.
  if (auto scheme = out.find("://"); scheme != std::string::npos) {
    size_t host = scheme + 3;
    size_t end = out.find_first_of("/?#", host);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  }
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  std::string frag;
  if (auto f = out.find('#', q); f != std::string::npos) {
    frag = out.substr(f);
    out.erase(f);
  }
  std::string query = out.substr(q + 1);
  out.erase(q + 1);
  size_t i = 0;
  bool first = true;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + i, amp - i);
    if (!pair.empty()) {
      if (!first) out += '&';
      first = false;
      auto eq = pair.find('=');
      out.append(pair.substr(0, eq));
      out += "=***";
    }
    i = amp + 1;
  }
  return out + frag;
}

std::string RangeHeader(const Range& r) {
  std::string s = "bytes=" + std::to_string(r.first) + "-";
  if (r.last) s += std::to_string(*r.last);
  return s;
}

bool Repeatable(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
}

}  // namespace tvl::curlhttp
