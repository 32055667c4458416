/*
 * Builds errors as linked records that copies share. Wrap joins the texts at once, so message()
 * reads a single record. systemCode() and is() instead walk the cause links from the outermost
 * record inward.
 */
#include "base/error.h"

#include "base/system_info.h"

namespace base {

Error Error::New(std::string message, uint32_t systemCode) {
  auto rec = std::make_shared<Record>();
  rec->message = std::move(message);
  rec->systemCode = systemCode;
  return Error(std::move(rec));
}

// The new record's own code stays 0, so systemCode() goes on to the cause. Wrapping an empty error
// still gives a non-empty one, with the prefix as its text.
Error Error::Wrap(std::string prefix, const Error& cause) {
  auto rec = std::make_shared<Record>();
  rec->message = std::move(prefix) + cause.message();
  rec->cause = cause.rec_;
  return Error(std::move(rec));
}

Error Error::FromSystem(uint32_t systemCode, const std::string& prefix) {
  return New(prefix + systemErrorText(systemCode), systemCode);
}

const std::string& Error::message() const {
  static const std::string empty;
  return rec_ ? rec_->message : empty;
}

Error Error::cause() const { return rec_ ? Error(rec_->cause) : Error(); }

uint32_t Error::systemCode() const {
  for (const Record* r = rec_.get(); r; r = r->cause.get()) {
    if (r->systemCode != 0) return r->systemCode;
  }
  return 0;
}

bool Error::is(const Error& target) const {
  if (!target.rec_) return !rec_;
  for (const Record* r = rec_.get(); r; r = r->cause.get()) {
    if (r == target.rec_.get()) return true;
  }
  return false;
}

}  // namespace base
