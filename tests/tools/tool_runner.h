// Test support for the nvram tool: runs the built program (its path comes from the build as
// NVRAM_TOOL_PATH) on files in a private temporary directory and captures its exit status,
// standard output and standard error; and a small JSON reader for its --json output.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef NVRAM_TOOL_PATH
#error "NVRAM_TOOL_PATH must name the built nvram program"
#endif

namespace nvram_test {

namespace fs = std::filesystem;

struct ToolResult {
  int exitCode = -1;
  std::string out;
  std::string err;

  // The lines of standard error.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      if (end == std::string::npos) end = err.size();
      lines.push_back(err.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

inline std::string ShellQuote(const std::string &arg) {
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

inline std::vector<uint8_t> ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // In one read: a byte-wise copy of a 16 MiB whole-chip image takes a second in a debug build.
  std::vector<uint8_t> bytes(static_cast<size_t>(fs::file_size(path)));
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

inline void WriteBytes(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadText(const fs::path &path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A fixture with a fresh temporary directory, removed afterwards, and the tool runner.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nvram-tool-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 public:
  fs::path Path(const std::string &name) const { return dir_ / name; }

  // Where a run's standard streams come from and go, its environment and its time limit.
  struct RunOptions {
    std::string in = "/dev/null";
    std::string out;  // empty: captured into ToolResult::out
    std::string env;  // assignments placed before the command, e.g. "A=1 B=2"
    int timeoutSeconds = 120;
  };

  // Runs the tool with Args in the temporary directory.
  ToolResult Run(const std::vector<std::string> &args) const { return RunWith(args, RunOptions{}); }

  ToolResult RunWith(const std::vector<std::string> &args, const RunOptions &options) const {
    const fs::path out = dir_ / ".stdout";
    const fs::path err = dir_ / ".stderr";
    std::string command = "cd " + ShellQuote(dir_.string()) + " && " + options.env + " timeout -k 5 " +
                          std::to_string(options.timeoutSeconds) + " " + ShellQuote(NVRAM_TOOL_PATH);
    for (const std::string &a : args) {
      command += ' ';
      command += ShellQuote(a);
    }
    command += " <" + ShellQuote(options.in) + " >" + ShellQuote(options.out.empty() ? out.string() : options.out) +
               " 2>" + ShellQuote(err.string());
    const int status = std::system(command.c_str());
    ToolResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    std::error_code ec;
    if (options.out.empty()) r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out, ec);
    fs::remove(err, ec);
    return r;
  }

  // Runs a shell script in the temporary directory, with $NVRAM naming the tool; its exit status.
  int Shell(const std::string &script) const {
    const std::string command = "cd " + ShellQuote(dir_.string()) + " && NVRAM=" + ShellQuote(NVRAM_TOOL_PATH) +
                                " timeout -k 5 300 sh -c " + ShellQuote(script);
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  // Runs the tool and expects it to succeed.
  ToolResult RunOk(const std::vector<std::string> &args) const {
    ToolResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << Describe(args) << "\nstderr: " << r.err;
    return r;
  }

  static std::string Describe(const std::vector<std::string> &args) {
    std::string text = "nvram";
    for (const std::string &a : args) {
      text += ' ';
      text += a;
    }
    return text;
  }

  // The inode of a file: an atomic replacement gives the path a new one.
  static ino_t Inode(const fs::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
  }

 protected:
  fs::path dir_;
};

// A JSON value, as far as the tool's output needs: objects, arrays, strings (kept as UTF-16 so
// that \u escapes survive exactly), numbers, true, false and null.
struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::u16string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  const JsonValue &At(const std::string &key) const {
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("no member " + key);
    return it->second;
  }
  std::string Ascii() const { return std::string(string.begin(), string.end()); }
};

// Parses one JSON text; throws std::runtime_error on anything malformed or trailing.
class JsonReader {
 public:
  static JsonValue Parse(const std::string &text) {
    JsonReader r(text);
    JsonValue v = r.Value();
    r.Space();
    if (r.pos_ != text.size()) r.Fail("trailing characters");
    return v;
  }

 private:
  explicit JsonReader(const std::string &text) : text_(text) {}

  [[noreturn]] void Fail(const std::string &what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void Space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  char Peek() {
    Space();
    if (pos_ >= text_.size()) Fail("unexpected end");
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  bool Literal(const char *word) {
    size_t n = std::char_traits<char>::length(word);
    if (text_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  JsonValue Value() {
    JsonValue v;
    char c = Peek();
    if (c == '{') {
      v.type = JsonValue::Type::Object;
      ++pos_;
      if (Peek() == '}') {
        ++pos_;
        return v;
      }
      for (;;) {
        if (Peek() != '"') Fail("expected a member name");
        std::u16string key = String();
        Expect(':');
        v.object[std::string(key.begin(), key.end())] = Value();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.type = JsonValue::Type::Array;
      ++pos_;
      if (Peek() == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.array.push_back(Value());
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::String;
      v.string = String();
      return v;
    }
    if (Literal("true")) {
      v.type = JsonValue::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (Literal("false")) {
      v.type = JsonValue::Type::Bool;
      return v;
    }
    if (Literal("null")) return v;
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.' ||
                                   text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (start == pos_) Fail("unexpected character");
    v.type = JsonValue::Type::Number;
    v.number = std::stod(text_.substr(start, pos_ - start));
    return v;
  }

  std::u16string String() {
    Expect('"');
    std::u16string s;
    for (;;) {
      if (pos_ >= text_.size()) Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return s;
      if (c < 0x20) Fail("control character in a string");
      if (c >= 0x80) Fail("non-ASCII byte in a string (the tool escapes them)");
      if (c != '\\') {
        s += static_cast<char16_t>(c);
        continue;
      }
      if (pos_ >= text_.size()) Fail("unterminated escape");
      char e = text_[pos_++];
      switch (e) {
        case '"': s += u'"'; break;
        case '\\': s += u'\\'; break;
        case '/': s += u'/'; break;
        case 'b': s += u'\b'; break;
        case 'f': s += u'\f'; break;
        case 'n': s += u'\n'; break;
        case 'r': s += u'\r'; break;
        case 't': s += u'\t'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) Fail("short \\u escape");
          s += static_cast<char16_t>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          break;
        }
        default:
          Fail("unknown escape");
      }
    }
  }

  const std::string &text_;
  size_t pos_ = 0;
};

}  // namespace nvram_test
