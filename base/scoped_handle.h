// One owner for a handle of the operating system (a Windows handle, a
// socket, a file descriptor): whoever opens one puts it here, and it is
// closed on every way out. The platform's traits say what "no handle" is
// and how one is closed (handle_traits_win32.h, handle_traits_posix.h):
//
//   struct Traits {
//     using Handle = ...;
//     static Handle invalid();           // the value that holds nothing
//     static bool isValid(Handle h);
//     static bool close(Handle h);       // false when the system refused
//   };
#pragma once

namespace base {

template <class Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle h) : h_(Traits::isValid(h) ? h : Traits::invalid()) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      close();
      h_ = other.release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const { return h_; }
  bool isValid() const { return Traits::isValid(h_); }
  explicit operator bool() const { return isValid(); }

  // Gives the handle up without closing it.
  Handle release() {
    Handle h = h_;
    h_ = Traits::invalid();
    return h;
  }

  // Closes the handle now (a second call does nothing); false when the
  // system's close failed, whose code the system's last-error then holds.
  bool close() {
    if (!isValid()) return true;
    return Traits::close(release());
  }

 private:
  Handle h_ = Traits::invalid();
};

}  // namespace base
