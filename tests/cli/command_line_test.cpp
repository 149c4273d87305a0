/*
 * Checks the client's pure text and parsing functions by direct calls, with no process or server
 * involved. Arguments are parsed into flags, options and positionals, and the tests then follow
 * the helpers that turn such pieces into JSON arguments, note text or an export format. Failures
 * are values that carry a message, an exit code and the printed form, so the tests can pin all
 * three. Expected texts are written out literally, which makes them the reference for what the
 * finished client prints.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

// Reports a parse error with its message and then returns an empty result, so the caller's checks
// still run.
ParsedCommandLine parse_ok(std::vector<std::string> arguments) {
  auto parsed = parse_command_line(arguments);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parsed ? *parsed : ParsedCommandLine{};
}

TEST(CliCommandLineTest, FlagsOptionsAndPositionalsAnywhere) {
  auto parsed = parse_ok({"--detach", "meetings", "-h", "transcribe", "--title=", "--model", "--detach", "latest",
                          "--yes", "-", "--", "-x", "--cleaned", "--no-launch", "--format", "md", "--format=MD",
                          "--detach=true", "-V"});
  // `-h` and `-V` turn into the words help and version at the place where they stood. A lone `-`,
  // `--` and the unknown `-x` stay ordinary words, and `--` does not end the options: --cleaned
  // and --no-launch after it still count.
  EXPECT_EQ(parsed.positionals,
            (std::vector<std::string>{"meetings", "help", "transcribe", "latest", "-", "--", "-x", "version"}));
  EXPECT_TRUE(parsed.detach);
  EXPECT_TRUE(parsed.confirm);
  EXPECT_TRUE(parsed.cleaned);
  EXPECT_TRUE(parsed.no_launch);
  // `--title=` gives an option with an empty value, which differs from an option not given; that
  // one yields a null pointer, as `text` does below.
  EXPECT_EQ(*parsed.option("title"), "");
  // An option that needs a value takes the next word whatever it looks like, so the second
  // --detach becomes the model's name.
  EXPECT_EQ(*parsed.option("model"), "--detach");
  // The last value wins: `--format md` is replaced by the later `--format=MD`, with its case kept.
  EXPECT_EQ(*parsed.option("format"), "MD");
  // Written with an equals sign, even a flag's name is stored as an option. The flag itself was
  // set by the first word of the line.
  EXPECT_EQ(*parsed.option("detach"), "true");
  EXPECT_EQ(parsed.option("text"), nullptr);

  // Shows the swallowed word on its own: with no other --detach on the line, the flag must stay
  // false.
  auto title_only = parse_ok({"--title", "--detach"});
  EXPECT_FALSE(title_only.detach);
  EXPECT_EQ(*title_only.option("title"), "--detach");
}

TEST(CliCommandLineTest, OptionWithoutValueIsAUsageError) {
  auto parsed = parse_command_line(std::vector<std::string>{"meetings", "record", "start", "--title"});
  ASSERT_FALSE(parsed);
  // A title at the very end has no following word to take, which counts as wrong usage and so
  // gives code 2.
  EXPECT_EQ(parsed.error().exit_code(), 2);
  EXPECT_EQ(parsed.error().output(), "error: --title needs a value.\nRun `voxtane-cli help` for usage.\n");
}

// The printed form follows the kind: a usage error adds the hint to run help, as the test above
// shows, while the other two kinds print just the message.
TEST(CliCommandLineTest, ErrorKindsAndTheirExitCodes) {
  EXPECT_EQ(usage_error("x").exit_code(), 2);
  EXPECT_EQ(not_running("Voxtane is not running.").exit_code(), 3);
  EXPECT_EQ(not_running("Voxtane is not running.").output(), "error: Voxtane is not running.\n");
  EXPECT_EQ(failed("No.").exit_code(), 1);
  EXPECT_EQ(failed("No.").output(), "error: No.\n");
}

TEST(CliCommandLineTest, HelpTextLayout) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("voxtane-cli 0.28.8: control Voxtane from a terminal, script or agent.\n\n"
                               "Usage: voxtane-cli <command> [options]\n\n"
                               "The CLI talks to the running Voxtane app and starts it in the background if\n"
                               "needed (--no-launch to skip). Results print as JSON; errors go to stderr.\n"
                               "Exit codes: 0 ok, 1 failed, 2 usage, 3 Voxtane not running.\n\nApp\n"));
  EXPECT_TRUE(help.ends_with("\n\nEverything else\n  commands                       Every app command and its arguments\n"
                             "  invoke <command> [json]        Call any app command, e.g. invoke get_meeting "
                             "'{\"id\":\"...\"}'\n"
                             "  guide                          How agents should use Voxtane\n"
                             "  agents status|install|remove   voxtane-cli on PATH, and the MCP pointer in\n"
                             "                                 Claude Code, Codex, Gemini, Cursor, Windsurf,\n"
                             "                                 Claude Desktop and opencode\n"
                             "  mcp                            MCP stub for agents: it points them to this CLI\n"
                             "  version\n"));
  for (std::string_view present :
       {"\n\nDictation\n  dictation start|stop|cancel\n  dictation history [--limit N]\n  dictation copy-last\n\n",
        "\n\nMeetings  (<id> is a full ID, a unique prefix, or `latest` for the most recently started)\n"
        "  meetings list\n",
        "\n  meetings delete <id> --confirm\n\nEverything else\n"}) {
    EXPECT_NE(help.find(present), std::string::npos) << present;
  }
  // Descriptions start at the 34th character, or the 46th on the longer meeting lines.
  struct Line {
    std::string_view starts;
    // Counted from zero, so 33 is the 34th character.
    std::size_t column;
  };
  const Line lines[] = {{"  status ", 33},
                        {"  settings set key=value ...", 33},
                        {"  invoke <command> [json]", 33},
                        {"  meetings show <id>", 33},
                        {"  meetings join <id>", 45},
                        {"  meetings wait <id>", 45},
                        {"  meetings speakers <id>", 45},
                        {"  meetings rename-speaker <id>", 45},
                        {"  meetings labels <id>", 45},
                        {"  meetings clean <id>", 45}};
  std::istringstream stream(help);
  std::string line;
  std::size_t checked = 0;
  while (std::getline(stream, line)) {
    for (const auto& expected : lines) {
      if (!line.starts_with(expected.starts)) continue;
      // Ten prefixes must give ten matches in total. Without the count, a help line that was
      // renamed or lost would go unchecked and the test would still pass.
      ++checked;
      // Guards the two index accesses that follow against a line without a description.
      ASSERT_GT(line.size(), expected.column) << line;
      // A blank just before the column and none at it means the description begins exactly there,
      // neither earlier nor later.
      EXPECT_EQ(line[expected.column - 1], ' ') << line;
      EXPECT_NE(line[expected.column], ' ') << line;
    }
  }
  EXPECT_EQ(checked, std::size(lines));
}

TEST(CliCommandLineTest, VersionLine) { EXPECT_EQ(version_line(), "voxtane-cli 0.28.8 (protocol 1)\n"); }

// Members are sorted by byte value, so capital B comes before a, and a before activeMeetingId.
// Empty arrays and objects stay on one line. Text beyond ASCII is printed as it is, while control
// characters remain escaped; 18446744073709551615, the largest unsigned 64-bit value, must not be
// rounded to a floating-point number.
TEST(CliCommandLineTest, JsonPrintedIndentedWithSortedMembers) {
  struct Case {
    const char* value;
    std::string printed;
  };
  const Case cases[] = {
      {"{}", "{}\n"},
      {"[]", "[]\n"},
      {"null", "null\n"},
      {R"({"cli":1,"activeMeetingId":[],"a":{},"B":[true,null]})",
       "{\n  \"B\": [\n    true,\n    null\n  ],\n  \"a\": {},\n  \"activeMeetingId\": [],\n  \"cli\": 1\n}\n"},
      {R"("tab\there \u00e9 \u0001 \"q\" \\")", "\"tab\\there é \\u0001 \\\"q\\\" \\\\\"\n"},
      {"[0.1, 1e100, -3, 18446744073709551615]", "[\n  0.1,\n  1e+100,\n  -3,\n  18446744073709551615\n]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json(json::parse_strict(c.value).value()), c.printed) << c.value;
}

TEST(CliCommandLineTest, ExportFormatFromOptionOrPath) {
  struct Case {
    std::optional<std::string> format;
    std::string_view path;
    std::string_view expected;
  };
  // A given format is passed on unchanged, so MD stays MD, while an ending taken from the path is
  // lowercased: call.Pdf gives pdf. A leading dot alone is no ending, so .notes falls back to md,
  // as does an ending that is not valid UTF-8. A trailing dot is an empty ending and not a reason
  // to fall back.
  const Case cases[] = {
      {std::nullopt, "call.MD", "md"},  {std::nullopt, "call", "md"},        {std::nullopt, ".notes", "md"},
      {std::nullopt, "call.", ""},      {std::nullopt, "dir/..", "md"},      {std::nullopt, "a.b/call.Pdf", "pdf"},
      {std::nullopt, "call.tar.GZ", "gz"}, {std::string("MD"), "call.txt", "MD"}, {std::nullopt, "c.\xff", "md"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a format that was not given.
    EXPECT_EQ(choose_export_format(c.format ? &*c.format : nullptr, c.path), c.expected) << c.path;
  }
}

TEST(CliCommandLineTest, InvokeArgumentsAreAnyJsonValue) {
  EXPECT_EQ(json::write_compact(parse_invoke_arguments(R"({"id":"x"})").value()), R"({"id":"x"})");
  // An array passes despite the wording of the error message; the parser asks for valid JSON, not
  // for an object.
  EXPECT_EQ(json::write_compact(parse_invoke_arguments("[1]").value()), "[1]");
  auto bad = parse_invoke_arguments("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().exit_code(), 2);
  EXPECT_TRUE(bad.error().message.starts_with("Arguments must be a JSON object: ")) << bad.error().message;
  EXPECT_TRUE(bad.error().message.ends_with("at line 1 column 2")) << bad.error().message;
  // The brackets are balanced, so this input is refused for its depth of 200 and not for its
  // syntax.
  EXPECT_FALSE(parse_invoke_arguments(std::string(200, '[') + std::string(200, ']')));
}

TEST(CliCommandLineTest, TextArgumentFromTextOrFile) {
  test::TempDir dir;
  test::write_text_file(dir / "notes.md", "# Notes\n\xc3\xa9\n");
  // The byte 0xff cannot occur in valid UTF-8.
  test::write_text_file(dir / "bad.md", "\xff");
  // Fills the options directly, so these cases do not depend on the argument parser.
  const auto with = [](std::vector<std::pair<std::string, std::string>> options) {
    ParsedCommandLine line;
    for (auto& [name, value] : options) line.options[name] = value;
    return read_text_argument(line);
  };
  // Empty text is a valid value and must not be mistaken for an option left out.
  EXPECT_EQ(with({{"text", ""}}).value(), "");
  EXPECT_EQ(with({{"file", (dir / "notes.md").string()}}).value(), "# Notes\n\xc3\xa9\n");
  // Giving both sources and giving none are refused alike, since in neither case is it clear which
  // text is meant. The path b is never reported as unreadable, so the check comes before any
  // reading.
  for (auto options : {std::vector<std::pair<std::string, std::string>>{{"text", "a"}, {"file", "b"}},
                       std::vector<std::pair<std::string, std::string>>{}}) {
    auto refused = with(options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().exit_code(), 2);
    EXPECT_EQ(refused.error().message, "Pass --text \"...\" or --file <path> (use - for stdin).");
  }
  const std::string missing = (dir / "missing.md").string();
  EXPECT_EQ(with({{"file", missing}}).error().message, "Cannot read " + missing + ": No such file or directory");
  // An unreadable file is a failure at run time with code 1, not wrong usage with code 2.
  EXPECT_EQ(with({{"file", missing}}).error().exit_code(), 1);
  EXPECT_TRUE(with({{"file", (dir / "bad.md").string()}}).error().message.ends_with("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace vx::cli
