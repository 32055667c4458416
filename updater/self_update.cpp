/*
 * Starts a detached PowerShell helper without a window, running a script made from a template with
 * the staged path, target path, log path and parent process id filled in.
 * scheduleUpdaterReplacement resolves and checks the paths, helperScript fills the template, and
 * encodeScript packs the result for the command line. Each failing step returns its error at once,
 * so no helper starts after a failed check, and the log line is written only once the helper has
 * started.
 */
#include "updater/self_update.h"

#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/system_info.h"
#include "base/utf.h"
#include "base/case_fold.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/self_update_helper_ps1.h"

namespace updater {

namespace {

// CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP: no console window, and a
// Ctrl+Break meant for this process never reaches the helper.
constexpr uint32_t kHelperCreationFlags = base::kCreateNoWindow | base::kCreateNewProcessGroup;

// PowerShell accepts the curly quotes U+2018 to U+201B as single quotes too, so each of them could
// end a literal just as "'" does.
bool isScriptQuote(uint32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

// Three bytes make four characters, and a shorter last group is filled up with "=". The single
// byte "M" (77) gives indexes 19 and 16, so "TQ==".
std::string base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t stop a negative char from spreading its sign into the bits of its
    // neighbours.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // With one byte left, bytes[i + 1] would lie past the data, so zero bits take its place.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Builds a single-quoted PowerShell literal, in which "$" and backticks are plain text and only
// quotes need care. A quote is written twice: it's becomes 'it''s'.
std::string scriptLiteral(const std::string& text) {
  std::string out = "'";
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c;
    size_t len;
    // A byte that is not valid UTF-8 is stepped over alone, so the loop always advances. 0xFFFD
    // serves only the quote test; the byte itself is copied unchanged.
    if (!base::decodeUtf8(text, pos, &c, &len)) len = 1, c = 0xFFFD;
    std::string_view ch(text.data() + pos, len);
    out += ch;
    if (isScriptQuote(c)) out += ch;
    pos += len;
  }
  return out + "'";
}

std::string helperScript(const std::string& stagedPath, const std::string& targetPath, const std::string& logPath,
                         int parentPID) {
  // The three paths bring their own quotes, while the process id goes in as a bare number.
  const std::pair<std::string_view, std::string> markers[] = {
      {"{{stagedPath}}", scriptLiteral(stagedPath)},
      {"{{targetPath}}", scriptLiteral(targetPath)},
      {"{{logPath}}", scriptLiteral(logPath)},
      {"{{parentPID}}", std::to_string(parentPID)},
  };
  // One pass over the template: a path that happens to contain a marker's
  // text is inserted as it is, never filled in again.
  std::string script;
  std::string_view rest = kSelfUpdateHelperTemplate;
  for (size_t at; (at = rest.find("{{")) != std::string_view::npos;) {
    script += rest.substr(0, at);
    rest.remove_prefix(at);
    size_t taken = 2;
    // When no marker matches, the two braces are copied as they are and the search goes on behind
    // them.
    std::string_view value = "{{";
    for (const auto& [marker, literal] : markers) {
      if (rest.starts_with(marker)) {
        taken = marker.size();
        value = literal;
        break;
      }
    }
    script += value;
    rest.remove_prefix(taken);
  }
  script += rest;
  return script;
}

// -EncodedCommand takes base64 of UTF-16 text with the low byte first: "A" becomes the bytes 41 00
// and then "QQA=".
std::string encodeScript(const std::string& script) {
  std::u16string units = base::utf8ToUtf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return base64(bytes);
}

base::Error scheduleUpdaterReplacement(const std::string& stagedPath, const std::string& targetPath,
                                       int parentPID, const base::FolderLock* folderLock) {
  // Both paths are made full first, because the folder comparison below needs complete paths and
  // the helper gets a working directory of its own.
  auto staged = base::fullPath(stagedPath);
  if (!staged.ok()) return staged.err;
  auto target = base::fullPath(targetPath);
  if (!target.ok()) return target.err;

  const std::string targetDir = folderOf(target.value);
  if (!base::equalFold(folderOf(staged.value), targetDir) || base::equalFold(staged.value, target.value)) {
    return base::Error::New("更新器临时文件必须与目标文件位于同一目录且名称不同");
  }
  // The staged file has to exist before a helper is started for it; the target gets no such check
  // here.
  if (auto info = base::fileInfo(staged.value); !info.ok()) return info.err;

  // The joined path has Windows separators; the helper needs the system's
  // own form, as the two full paths already are.
  const std::string logPath = base::systemPathForm(joinPath(targetDir, "updater.log"));
  const std::string script = helperScript(staged.value, target.value, logPath, parentPID);
  base::ProcessOptions options;
  options.argv = {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                  "-EncodedCommand", encodeScript(script)};
  options.creationFlags = kHelperCreationFlags;
  options.output = base::OutputMode::Null;
  options.workingDirectory = base::systemPathForm(targetDir);
  options.passLock = folderLock;
  auto helper = base::startDetached(options);
  if (!helper.ok()) return helper.err;

  // Records that the helper started, not that the replacement worked; its outcome is not known
  // here.
  logMsg("[UpdateDiag] updater_self_update_scheduled target=%q helperPID=%d", target.value, helper.value);
  return {};
}

}  // namespace updater
