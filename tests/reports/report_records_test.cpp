/*
 * Checks the text rules and record formats that crash reports are built from, mostly through
 * tables of input and expected result. Redaction, panic message filtering and truncation decide
 * which text may enter a record; the JSON writers and readers carry records to disk and back. Some
 * functions exist in a second form that writes into a fixed TextBuffer without allocating. Those
 * tests take the ordinary function's result as the expected value, so a change to one form has to
 * be made in the other.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "reports/report_records.hpp"
#include "reports/signal_safe_text.hpp"

namespace vx::reports {
namespace {

// Shared by the redaction and panic message tables. Both members are views, so text built at run
// time must live in a named string for as long as the table is used.
struct LineCase {
  std::string_view line;
  std::string_view expected;
};

TEST(ReportRecordsTest, RedactLineTable) {
  // The suffix ".cpp:12" has 7 characters, so 194 letters make a file name with line of 201, just
  // over the 200 that the next assertion refers to.
  const std::string long_name(201 - std::string_view(".cpp:12").size(), 'a');
  const std::string long_frame = "  at C:\\src\\" + long_name + ".cpp:12";
  ASSERT_GT(long_frame.size() - std::string_view("  at C:\\src\\").size(), 200u);
  // A path start is a slash, a double backslash or a drive letter with its separator, and it
  // counts only if a character follows. In "ratio 3/4 of the work" the cut therefore begins at the
  // slash and takes the rest, while "C:/" stays whole. A carriage return ends the cut, so the text
  // after it is examined anew.
  const LineCase cases[] = {
      // Frames keep the name and line of one of the program's own source files, nothing else.
      {"             at C:\\Users\\alice\\voxtane\\src\\store.cpp:120:9", "    at store.cpp:120:9"},
      {"at /home/alice/voxtane/src/app/store.hpp:7", "    at store.hpp:7"},
      {"\tat store.cpp:3", "    at store.cpp:3"},
      {"  at C:\\Users\\alice\\src\\my store.cpp:12", "    at [path omitted]"},
      {"  at /usr/include/c++/12/bits/std_function.h:290", "    at [path omitted]"},
      {"  at /home/alice/src/store.cpp", "    at [path omitted]"},
      {"  at store.rs:12", "    at [path omitted]"},
      {long_frame, "    at [path omitted]"},
      {"\u3000at /x/store.cpp:1", "    at store.cpp:1"},  // Unicode white space counts
      {"  atx /x/store.cpp:1", "  atx [path omitted]"},
      {"  At /x/store.cpp:1", "  At [path omitted]"},
      // Other lines lose everything from the first path start that has a character after it.
      {"Could not open D:\\Data\\alice\\notes.txt for reading", "Could not open [path omitted]"},
      {"ratio 3/4 of the work", "ratio 3[path omitted]"},
      {"ends with a slash/", "ends with a slash/"},
      {"share \\\\server\\alice\\file", "share [path omitted]"},
      {"a single \\ backslash", "a single \\ backslash"},
      {"   0: main", "   0: main"},
      {"  leading space /tmp/x", "  leading space [path omitted]"},
      {"", ""},
      {"no path here", "no path here"},
      {"first /a\rsecond /b", "first [path omitted]\rsecond [path omitted]"},
      {"C: drive", "C: drive"},
      {"C:/", "C:/"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(redact_line(c.line), c.expected) << c.line;
  }
}

TEST(ReportRecordsTest, AllocationFreeRedactionMatchesThePathPattern) {
  const std::string_view lines[] = {
      "Could not open D:\\Data\\alice\\notes.txt",
      "ratio 3/4",
      "slash at the end/",
      "//",
      "/",
      "\\\\\\",
      "\\\\",
      "x\\\\y",
      "a:/b and /c",
      "1:/",
      "z:\\",
      "first /a\rsecond /b\r",
      "operator/(std::filesystem::path const&)",
      "std::vector<int>::at(unsigned long)",
      "caf\xC3\xA9 /home/ren\xC3\xA9/x",
  };
  // None of these lines is a frame starting with "at", which redact_line rewrites by a different
  // rule; the comparison holds for path redaction alone.
  for (std::string_view line : lines) {
    std::array<char, 512> storage;
    TextBuffer out{storage};
    append_path_redacted(out, line);
    EXPECT_EQ(out.view(), redact_line(line)) << line;
  }
}

TEST(ReportRecordsTest, RedactTextSplitsJoinsAndCuts) {
  // The text is split at newlines, a carriage return before a newline is dropped, each line is
  // redacted by itself, and the lines are joined again without a final newline. A carriage return
  // elsewhere stays.
  EXPECT_EQ(redact_text("one /a\r\n  at /x/y/store.cpp:1:2\r\nthree\r\n"), "one [path omitted]\n    at store.cpp:1:2\nthree");
  EXPECT_EQ(redact_text("a\n\nb"), "a\n\nb");
  EXPECT_EQ(redact_text("bare\rreturn /x"), "bare\rreturn [path omitted]");
  EXPECT_EQ(redact_text("trailing\n"), "trailing");
  EXPECT_EQ(redact_text("\n"), "");
  EXPECT_EQ(redact_text(""), "");

  // Two-byte characters across the limit: the cut never splits one.
  std::string long_text = "x";
  while (long_text.size() < 20'000) long_text += "\xC3\xA9";
  // After the single "x", characters end at odd offsets: 1 + 2 * 8191 = 16383, and the next ends
  // at 16385. A limit of 16384 bytes would split that one, so the result is one byte shorter.
  const std::string redacted = redact_text(long_text);
  EXPECT_EQ(redacted.size(), 16'383u);
  EXPECT_EQ(redacted, long_text.substr(0, 16'383));
}

// The limit counts bytes. In the first case it falls inside the two-byte character, which is
// dropped whole and leaves 1 byte; a three-byte character with a limit of 2 leaves nothing.
TEST(ReportRecordsTest, TruncateUtf8EndsOnACharacterBoundary) {
  EXPECT_EQ(truncate_utf8("a\xC3\xA9", 2), "a");
  EXPECT_EQ(truncate_utf8("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(truncate_utf8("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(truncate_utf8("\xF0\x9F\x98\x80z", 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(truncate_utf8("abc", 0), "");
  EXPECT_EQ(truncate_utf8("abc", 10), "abc");
}

// An empty token passes, so a caller that needs a value must check for that separately.
TEST(ReportRecordsTest, SafeTokens) {
  EXPECT_TRUE(is_safe_token(""));
  EXPECT_TRUE(is_safe_token("whisper-large_v3.q8"));
  EXPECT_FALSE(is_safe_token("a b"));
  EXPECT_FALSE(is_safe_token("a/b"));
  EXPECT_FALSE(is_safe_token("caf\xC3\xA9"));
}

TEST(ReportRecordsTest, PanicMessageFilterTable) {
  // A message passes only if it begins with a known text, compared with case, and only the fixed
  // part is returned. Thus "index out of bounds: the len is 3 but the index is 7" loses its
  // numbers, and a known text later in the message does not count.
  const LineCase cases[] = {
      {"index out of bounds: the len is 3 but the index is 7", "index out of bounds"},
      {"bad optional access", "bad optional access"},
      {"bad access to std::expected without expected value", "bad access to std::expected without expected value"},
      {"attempt to divide by zero", "attempt to divide by zero"},
      {"assertion `left == right` failed\n  left: 1\n right: 2", "assertion `left == right` failed"},
      {"assertion `left != right` failed", "assertion `left != right` failed"},
      {"internal error: entered unreachable code: state 4", "internal error: entered unreachable code"},
      {"not yet implemented", "not yet implemented"},
      {"explicit panic", "explicit panic"},
      {"attempt to multiply with overflow", "attempt to multiply with overflow"},
      {"fatal signal SIGSEGV", "fatal signal SIGSEGV"},
      {"Index out of bounds", kPanicMessageOmitted},
      {"oops: index out of bounds", kPanicMessageOmitted},
      {"index out of bound", kPanicMessageOmitted},
      {"cannot open /home/alice/notes.txt", kPanicMessageOmitted},
      {"", kPanicMessageOmitted},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(filter_panic_message(c.line), c.expected) << c.line;
  }
}

TEST(ReportRecordsTest, OperatingSystemDescription) {
  // Without the release text the kernel version is left out as well; with a text that has no
  // PRETTY_NAME, the name falls back to "Linux" and the kernel stays.
  EXPECT_EQ(describe_os(std::nullopt, "6.1.0"), "linux");
  EXPECT_EQ(describe_os("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                        "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
  EXPECT_EQ(describe_os("PRETTY_NAME='Arch Linux'", "6.9"), "Arch Linux (kernel 6.9)");
  // Surrounding quotes are removed, but a backslash escape is kept as written.
  EXPECT_EQ(describe_os("PRETTY_NAME=Plain\\ Name", "1"), "Plain\\ Name (kernel 1)");
  EXPECT_EQ(describe_os("ID=unknown\n", "5.4"), "Linux (kernel 5.4)");
  // The 300 letters and " (kernel 1)" would make 311 characters, which are cut to 200.
  const std::string long_name = "PRETTY_NAME=\"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(describe_os(long_name, "1").size(), 200u);

  // These values come from the running build and machine, so the system name is checked only for
  // being present and within the limit. The version is also fixed in the panic hook test and has
  // to be changed in both.
  const ReportApp app = current_report_app();
  EXPECT_EQ(app.version, "0.28.8");
  EXPECT_EQ(app.platform, "linux");
  EXPECT_EQ(app.arch, "x86_64");
  EXPECT_FALSE(app.os.empty());
  EXPECT_LE(app.os.size(), 200u);
}

TEST(ReportRecordsTest, CompactJsonEscapesLikeTheReportForm) {
  std::string out;
  write_report_app({"0.28.8", "linux", "x86_64", "Debian \"12\"\tcaf\xC3\xA9"}, out);
  EXPECT_EQ(out, R"({"version":"0.28.8","platform":"linux","arch":"x86_64","os":"Debian \"12\"\tcafé"})");
  out.clear();
  // The literal is split after \x01 because 'b' is a hexadecimal digit and would otherwise become
  // part of the escape.
  write_crash_detail({"a\x01" "b", "c\\d", "l1\nl2\r\b\f"}, out);
  EXPECT_EQ(out, R"({"summary":"a\u0001b","location":"c\\d","backtrace":"l1\nl2\r\b\f"})");
}

TEST(ReportRecordsTest, AllocationFreeJsonStringsMatchTheWriter) {
  // The last text holds a byte that is not valid UTF-8, so both writers must also agree on how to
  // treat broken input.
  const std::string_view texts[] = {"plain",  "quote \" and \\ backslash", "\b\f\n\r\t", "\x01\x1f\x7f",
                                    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "", "a\xFFz"};
  for (std::string_view text : texts) {
    std::array<char, 256> storage;
    TextBuffer out{storage};
    append_json_string(out, text);
    EXPECT_EQ(out.view(), json::write_compact(json::Value(std::string(text)))) << text;
  }
}

TEST(ReportRecordsTest, AllocationFreeTimestampsMatchTheStoreForm) {
  // Nanoseconds count forward from the second, so {-1, 500'000'000} is half a second before 1970.
  // 4'107'542'399 is the last second of 28 February 2100, a year without a leap day. The following
  // values reach the first second of year 0 and the last of 9999, and the final two lie outside
  // that range.
  const UtcTime times[] = {{0, 0},
                           {1'700'000'000, 250'000'000},
                           {951'782'400, 1},  // 2000-02-29
                           {4'107'542'399, 999'999'999},
                           {-1, 500'000'000},
                           {-62'167'219'200, 0},
                           {253'402'300'799, 120'000'000},
                           {-70'000'000'000, 5},
                           {260'000'000'000, 0}};
  for (const UtcTime& t : times) {
    std::array<char, 48> storage;
    TextBuffer out{storage};
    append_rfc3339(out, t.seconds, t.nanoseconds);
    EXPECT_EQ(out.view(), format_rfc3339_utc(t)) << t.seconds;
  }
}

TEST(ReportRecordsTest, RecordsReadBackByTheCommonRules) {
  // The result is dereferenced without a check, so the texts passed in must be valid JSON.
  const auto parse = [](std::string_view text) { return *json::parse_strict(text); };
  // A record may also be an array with its members in order. Unknown members of an object are
  // ignored, but an extra array element makes the reader refuse the record, as does an absent
  // member or one of the wrong type.
  auto app = read_report_app(parse(R"(["1.0","linux","x86_64","os"])"));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(*app, (ReportApp{"1.0", "linux", "x86_64", "os"}));
  EXPECT_TRUE(read_crash_detail(parse(R"({"summary":"s","location":"l","backtrace":"b","extra":1})")).has_value());
  EXPECT_FALSE(read_crash_detail(parse(R"({"summary":"s","location":"l"})")).has_value());
  EXPECT_FALSE(read_crash_detail(parse(R"({"summary":"s","location":"l","backtrace":3})")).has_value());
  EXPECT_FALSE(read_report_app(parse(R"(["1.0","linux","x86_64","os","more"])")).has_value());
  EXPECT_FALSE(read_report_app(parse(R"("text")")).has_value());
}

}  // namespace
}  // namespace vx::reports
