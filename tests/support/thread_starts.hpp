// Thread starts that fail, as they do when the process has reached its limit of threads
// or memory: while a RefusedThreadStarts lives, std::thread started from the thread that
// made it fails (pthread_create answers EAGAIN), after the first `allowed` starts. Other
// threads start theirs as usual, and so do GLib's own threads, which end the process
// when refused. Linked into a test program, this takes the place of the C library's
// pthread_create.
#pragma once

namespace mirovane::test {

class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(int allowed = 0);
  ~RefusedThreadStarts();
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

  // Starts refused so far.
  int refused() const;
  // Whether the next start asked by this thread fails, counting it.
  bool refuse_next();

 private:
  int allowed_;
  int refused_ = 0;
  RefusedThreadStarts* outer_;
};

}  // namespace mirovane::test
