/*
 * Builds the text of a deployment file from the caller's request and freshly drawn secrets, then
 * puts it on disk once. MakeDeploymentFile drives the work: it stops if something already has the
 * name, gets the text from DeploymentFileText, creates the folders and then the file. Neither
 * function checks the request's values, so CheckDeploymentRequest has to pass first. The random
 * source is a parameter of the text step, so that step can run on chosen bytes without touching
 * the disk.
 */
#include "common/deployment_maker.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "common/atomic_file.h"
#include "common/credential.h"
#include "common/os_basics.h"

namespace trova {
namespace {

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kInitialCharAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-?@";
// The swap starts at 2 because the initial password rule puts its fixed character at position 1.
constexpr int kFirstPosition = 2;
constexpr int kLastPosition = 15;

// Draws uniform choices out of random bytes, fetched a batch at a time.
class Draw {
 public:
  explicit Draw(RandomBytesSource random) : random_(random) {}

  // A number below `n` (2..256), uniformly; false when the source fails.
  bool Below(unsigned n, unsigned* out) {
    // With 62 characters the limit is 248: byte 247 gives index 61, while 248 to 255 are thrown
    // away, since they would make the first eight characters likelier. An `n` of 0 would divide by
    // zero.
    const unsigned limit = 256 - 256 % n;
    for (;;) {
      if (next_ == sizeof batch_) {
        if (!random_(batch_, sizeof batch_)) return false;
        next_ = 0;
      }
      const unsigned byte = batch_[next_++];
      if (byte < limit) {
        *out = byte % n;
        return true;
      }
    }
  }

  bool Chars(std::string_view alphabet, size_t count, std::string* out) {
    for (size_t i = 0; i < count; ++i) {
      unsigned index = 0;
      if (!Below(static_cast<unsigned>(alphabet.size()), &index)) return false;
      out->push_back(alphabet[index]);
    }
    return true;
  }

  bool Position(int* out) {
    unsigned offset = 0;
    // 14 offsets, 0 to 13, so the largest gives position 15.
    if (!Below(kLastPosition - kFirstPosition + 1, &offset)) return false;
    *out = kFirstPosition + static_cast<int>(offset);
    return true;
  }

 private:
  RandomBytesSource random_;
  uint8_t batch_[64] = {};
  // Starts as if used up, so the first draw fetches a batch.
  size_t next_ = sizeof batch_;
};

// The folder part of `path` (up to its last separator; Windows paths may
// use either), empty when there is none.
std::string Parent(const std::string& path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.rfind('/');
#endif
  // A file directly under the root also gives an empty result, so the root is never passed on as a
  // folder to create.
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

RequestCheck CheckDeploymentRequest(const DeploymentRequest& request) {
  const std::pair<const char*, const std::string*> values[] = {
      {"supportemail", &request.supportEmail},
      {"supportmessenger", &request.supportMessenger},
      {"directorycafile", &request.directoryCaFile},
      {"hsmcafile", &request.hsmCaFile},
  };
  for (const auto& [key, value] : values) {
    if (value->find_first_of("\r\n") != std::string::npos) {
      return {RequestProblem::kLineBreak, key};
    }
  }
  if (request.directoryCaFile.empty() || request.hsmCaFile.empty()) {
    return {RequestProblem::kCaFileMissing, {}};
  }
  if (request.supportEmail.empty()) return {RequestProblem::kSupportEmailEmpty, {}};
  return {};
}

bool DeploymentFileText(const DeploymentRequest& request, RandomBytesSource random,
                        std::string* text) {
  text->clear();
  uint8_t key[16];
  if (!random(key, sizeof key)) return false;
  const std::string passwordKey =
      HexEncodeUpper(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  SecureZero(key, sizeof key);
  Draw draw(random);
  std::string integrationPassword;
  std::string initialChar;
  int first = 0;
  // Zero means not drawn yet, which no real position can equal. The loop below draws again while
  // both positions match, and ends as soon as the source fails.
  int second = 0;
  // A failure is carried in `drawn` rather than returned at once, so the password is wiped on that
  // path too.
  bool drawn = draw.Chars(kAlphanumeric, 8, &integrationPassword) &&
               draw.Chars(kInitialCharAlphabet, 1, &initialChar) && draw.Position(&first);
  while (drawn && (second == 0 || second == first)) drawn = draw.Position(&second);
  if (drawn) {
    const std::pair<const char*, std::string> lines[] = {
        {"passwordkey", passwordKey},
        {"integrationpassword", integrationPassword},
        {"initialpasswordchar", initialChar},
        {"initialpasswordswap", std::to_string(first) + "," + std::to_string(second)},
        {"supportemail", request.supportEmail},
        {"supportmessenger", request.supportMessenger},
        {"directorycafile", request.directoryCaFile},
        {"hsmcafile", request.hsmCaFile},
    };
    *text = "[deployment]\r\n";
    // Values go in without quoting or escaping: a line break inside one would start a new line
    // that reads as another key.
    for (const auto& [name, value] : lines) *text += std::string(name) + "=" + value + "\r\n";
  }
  SecureZero(integrationPassword.data(), integrationPassword.size());
  return drawn;
}

MakeResult MakeDeploymentFile(const std::string& path, const DeploymentRequest& request) {
  if (FileExists(path)) return {MakeOutcome::kExisted, Status::Ok()};
  std::string text;
  if (!DeploymentFileText(request, FillRandomBytes, &text)) {
    // The status is Ok even here; it carries an error only with kWriteFailed, so callers must look
    // at the outcome.
    return {MakeOutcome::kRandomFailed, Status::Ok()};
  }
  // The product folder and the vendor's above it are ordinary folders: only
  // the file is private.
  const std::string folder = Parent(path);
  Status made = Status::Ok();
  // Outer folder first, as the inner one needs it. A bare file name makes both empty and creates
  // neither.
  for (const std::string& each : {Parent(folder), folder}) {
    if (made.ok() && !each.empty()) made = CreateFolder(each, FileAccess::kReadableByAll);
  }
  if (made.ok()) made = CreateFileAtomically(path, text, FileAccess::kPrivate);
  SecureZero(text.data(), text.size());
  if (made.ok()) return {MakeOutcome::kCreated, Status::Ok()};
  // Another process may create the file after the check at the top; that counts as existing, not
  // as a failed write.
  if (made.errorNumber() == EEXIST) return {MakeOutcome::kExisted, Status::Ok()};
  return {MakeOutcome::kWriteFailed, made};
}

}  // namespace trova
