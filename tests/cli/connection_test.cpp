/*
 * Checks the client side of the CLI socket by running send_cli_request against a server thread in
 * the same process. Each exchange binds a socket in a temporary folder, lets the thread accept one
 * connection, and compares both the outcome the client reports and the request line the server
 * recorded. Failures are told apart by stage: Connect when no socket is there, Exchange once one
 * has been reached. The recorded line may only be read through request(), which ends the thread
 * first.
 */
#include "cli/connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "cli_server/protocol.hpp"
#include "platform/local_socket.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

// A one-connection server that records the request line and answers with a scripted reply.
class ScriptedServer {
 public:
  // The socket is bound before the thread starts, so a client may connect as soon as the
  // constructor returns. The thread starts in the body, when request_, though declared after
  // thread_, is already constructed.
  ScriptedServer(const std::filesystem::path& path, std::string reply)
      : listener_(platform::LocalListener::bind_exclusive(path).value()) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      auto accepted = listener_.accept();
      // Without a connection the thread ends here and request_ stays empty.
      if (!accepted || !*accepted) return;
      auto received = (*accepted)->read_line(1 << 20, 8192);
      if (received) request_ = *received;
      (void)(*accepted)->write_all(reply);
    });
  }
  // Joins through request(), since destroying a std::thread that is still joinable terminates the
  // process.
  ~ScriptedServer() { (void)request(); }
  // The request line; valid once the exchange is over.
  const std::string& request() {
    // Stopping comes first so that the join need not wait for a client that never connects. After
    // the join no lock is needed to read request_, and the joinable check lets the destructor call
    // this again.
    listener_.stop();
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  platform::LocalListener listener_;
  std::thread thread_;
  std::string request_;
};

TEST(CliConnectionTest, RepliesAndHowTheyAreRead) {
  struct Case {
    std::string reply;
    std::optional<std::string> result;  // compact, when the call succeeds
    std::string error;
  };
  // The last case's column is the closing brace: {"result":1} is 12 characters long.
  const Case cases[] = {
      {R"({"ok":true,"result":{"b":1,"a":2}})" "\n", R"({"a":2,"b":1})", ""},
      {R"({"ok":true})" "\n", "null", ""},
      {R"({"ok":false,"error":"Choose a settings page."})" "\n", std::nullopt, "Choose a settings page."},
      {R"({"ok":false})" "\n", std::nullopt, "Voxtane reported an unknown error."},
      {" \t\n", std::nullopt, "Voxtane closed the connection without replying."},
      {"", std::nullopt, "Voxtane closed the connection without replying."},
      {"\xff\n", std::nullopt, "Voxtane closed the connection: stream did not contain valid UTF-8"},
      {R"({"result":1})" "\n", std::nullopt, "Voxtane sent an unreadable reply: missing field `ok` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const Endpoint endpoint{dir / "socket", platform::current_user_id()};
    ScriptedServer server(endpoint.socket_path, c.reply);
    auto outcome = send_cli_request(endpoint, "show_page", json::parse_strict(R"({"page":"x"})").value(), true);
    EXPECT_EQ(server.request(), R"({"version":1,"command":"show_page","args":{"page":"x"},"detach":true})" "\n");
    if (c.result) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(json::write_compact(cli_server::sorted_members(*outcome)), *c.result);
    } else {
      ASSERT_FALSE(outcome) << c.reply;
      EXPECT_EQ(outcome.error().stage, CallFailure::Stage::Exchange);
      EXPECT_EQ(outcome.error().message, c.error) << c.reply;
    }
  }
}

TEST(CliConnectionTest, NothingIsSentToAServerOfAnotherUser) {
  test::TempDir dir;
  const auto path = dir / "socket";
  ScriptedServer server(path, R"({"ok":true})" "\n");
  // Adding one to the current user's id makes the owner check fail whoever runs the test.
  auto outcome = send_cli_request(Endpoint{path, platform::current_user_id() + 1}, "ping", json::Value::object(), false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, CallFailure::Stage::Exchange);
  EXPECT_EQ(outcome.error().message, "The CLI socket " + path.string() + " is served by another user, so nothing was sent.");
  EXPECT_EQ(server.request(), "");
}

TEST(CliConnectionTest, MissingSocketIsAConnectFailure) {
  test::TempDir dir;
  auto outcome = send_cli_request(Endpoint{dir / "none", platform::current_user_id()}, "ping", json::Value(), false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, CallFailure::Stage::Connect);
  EXPECT_EQ(outcome.error().message, "No such file or directory (os error 2)");
}

// A null value and an object without "settings" both yield null rather than an error.
TEST(CliConnectionTest, SettingsMember) {
  EXPECT_TRUE(settings_member(json::Value()).is_null());
  EXPECT_TRUE(settings_member(json::parse_strict(R"({"state":"idle"})").value()).is_null());
  EXPECT_EQ(json::write_compact(settings_member(json::parse_strict(R"({"settings":{"autoPaste":true}})").value())),
            R"({"autoPaste":true})");
}

}  // namespace
}  // namespace vx::cli
