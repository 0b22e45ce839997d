// web_test.cpp - the bounded parts of "qxstation web": which addresses it refuses to serve
// without TLS and a login, the login checks, the JSON and metrics made of hostile names, and
// the server's routes (security headers, 401, body limit, the event stream) on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "web_content.h"
#include "web_login.h"
#include "web_options.h"
#include "web_server.h"
#include "web_state.h"

namespace qxstation {
namespace {

TEST(WebOptionsTest, AnotherAddressThanLoopbackNeedsTlsAndLogin) {
  struct Case {
    const char* name;
    const char* address;
    bool cert, key, password, token;
    bool refused;
  };
  const Case cases[] = {
      {"loopback, nothing", "127.0.0.1", false, false, false, false, false},
      {"other loopback", "127.3.2.1", false, false, false, false, false},
      {"any address, nothing", "0.0.0.0", false, false, false, false, true},
      {"network, login only", "10.1.2.3", false, false, true, false, true},
      {"network, TLS only", "10.1.2.3", true, true, false, false, true},
      {"network, TLS and password", "10.1.2.3", true, true, true, false, false},
      {"network, TLS and token", "0.0.0.0", true, true, false, true, false},
      {"certificate without key", "127.0.0.1", true, false, false, false, true},
      {"key without certificate", "10.1.2.3", false, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebOptions options;
    options.address = c.address;
    if (c.cert) options.certFile = "web.crt";
    if (c.key) options.keyFile = "web.key";
    if (c.password) options.passwordFile = "web.passwd";
    if (c.token) options.tokenFile = "web.token";
    EXPECT_EQ(CheckWebOptions(options).has_value(), c.refused);
  }
}

TEST(WebOptionsTest, ListenTakesAddressAndPortOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", 8080},
      {":9000", true, "127.0.0.1", 9000},
      {"127.0.0.5", true, "127.0.0.5", 8470},
      {"plant-host:80", false, "", 0},
      {"10.0.0.1:0", false, "", 0},
      {"10.0.0.1:65536", false, "", 0},
      {"10.0.0.1:12a", false, "", 0},
      {"10.0.0.1:", false, "", 0},
      {"10.0.0.1:-1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WebOptions options;
    std::string error;
    ASSERT_EQ(ParseListen(c.text, &options, &error), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.port, c.port);
  }
}

std::string Basic(const std::string& credentials) {
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(credentials.data()),
                                   static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return "Basic " + encoded;
}

TEST(WebLoginTest, PasswordAndTokenChecks) {
  WebLogin login;
  const std::optional<std::string> line =
      WebLogin::MakePasswordLine("op", "correct horse", kMinPasswordIterations);
  ASSERT_TRUE(line);
  std::string error;
  ASSERT_TRUE(login.ParsePasswords("# operators\n" + *line + "\n", &error)) << error;
  login.SetToken("0123456789abcdef0123");
  struct Case {
    const char* name;
    std::string header;
    bool allowed;
  };
  const Case cases[] = {
      {"right password", Basic("op:correct horse"), true},
      {"right password again (remembered)", Basic("op:correct horse"), true},
      {"wrong password", Basic("op:correct horsE"), false},
      {"unknown user", Basic("root:correct horse"), false},
      {"no colon", Basic("opcorrect horse"), false},
      {"not base64", "Basic !!!!", false},
      {"no header", "", false},
      {"right token", "Bearer 0123456789abcdef0123", true},
      {"token prefix", "Bearer 0123456789abcdef012", false},
      {"token as password", Basic("op:0123456789abcdef0123"), false},
      {"other scheme", "Digest username=op", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login.Allows(c.header), c.allowed);
  }
  WebLogin open;
  EXPECT_TRUE(open.Allows("")) << "without a login file every request passes";
}

TEST(WebLoginTest, RefusesPasswordLinesInAnotherForm) {
  const std::string salt(32, 'a'), hash(64, 'b');
  const std::string cases[] = {
      "op:" + hash,                                              // no scheme
      "op:sha256$1000$" + salt + "$" + hash,                     // another scheme
      ":pbkdf2-sha256$1000$" + salt + "$" + hash,                // no user
      "op:pbkdf2-sha256$999999999$" + salt + "$" + hash,         // a day of hashing a request
      "op:pbkdf2-sha256$10$" + salt + "$" + hash,                // too few iterations
      "op:pbkdf2-sha256$1000$" + salt + "$" + hash.substr(2),    // short hash
      "op:pbkdf2-sha256$1000$zz" + salt.substr(2) + "$" + hash,  // not hex
      "op:pbkdf2-sha256$1000$" + salt,                           // a part missing
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    WebLogin login;
    std::string error;
    EXPECT_FALSE(login.ParsePasswords(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(WebLoginTest, RefusesTokenFileOthersCanRead) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("web.token");
  std::ofstream(path) << "0123456789abcdef0123\n";
  chmod(path.c_str(), 0644);
  WebLogin login;
  std::string error;
  EXPECT_FALSE(login.Load("", path, &error));
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(login.Load("", path, &error)) << error;
  EXPECT_TRUE(login.Allows("Bearer 0123456789abcdef0123"));
  EXPECT_FALSE(login.Load(dir.File("missing"), "", &error)) << "a missing file fails closed";
}

// A tree whose names a hostile peer chose.
NetworkView HostileView() {
  NetworkView view;
  view.domains.push_back(
      {"PLANT\"},{\"x",
       {"<img src=x onerror=alert(1)>", "bad\xff\xfeutf8", "line\n\ndata: {\"event\":\"leave\"}"}});
  for (const std::string& name : view.domains[0].hosts) {
    HostEntry host;
    host.name = name;
    host.domain = view.domains[0].name;
    host.user = "</script><script>alert(2)</script>";
    host.state = name == view.domains[0].hosts[0] ? "alive" : "{{7*7}}";
    view.hosts.push_back(host);
    ProjectEntry project;
    project.dsn = "<img src=x onerror=alert(1)>";
    project.host = name;
    project.state = "RT\\\"";
    view.projects.push_back(project);
  }
  return view;
}

TEST(WebContentTest, HostileNamesStayInsideTheirJsonStrings) {
  const NetworkView view = HostileView();
  std::string text;
  ASSERT_NO_THROW(text = WebJsonText(WebTreeJson(view))) << "a name that is not UTF-8";
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: an event stream's data line";
  const nlohmann::json parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed["hosts"].size(), 3u);
  EXPECT_EQ(parsed["domains"][0], view.domains[0].name);
  EXPECT_EQ(parsed["hosts"][0]["name"], view.hosts[0].name);
  EXPECT_EQ(parsed["hosts"][0]["user"], view.hosts[0].user);
  EXPECT_EQ(parsed["hosts"][2]["name"], view.hosts[2].name);
  EXPECT_EQ(parsed["hosts"][1]["name"], "bad\xef\xbf\xbd\xef\xbf\xbdutf8");
  EXPECT_EQ(parsed["projects"][0]["dsn"], "<img src=x onerror=alert(1)>");

  const std::optional<nlohmann::json> host = WebHostJson(view, view.hosts[2].name);
  ASSERT_TRUE(host);
  EXPECT_EQ(WebJsonText(*host).find('\n'), std::string::npos);
  EXPECT_EQ((*host)["projects"].size(), 1u);
  EXPECT_FALSE(WebHostJson(view, "NOSUCH"));
  EXPECT_EQ(WebProjectJson(view, "<IMG SRC=X ONERROR=ALERT(1)>")["projects"].size(), 3u);
}

TEST(WebContentTest, TreeMetricsCountByFixedStatesAndNameNoHost) {
  const std::string metrics = TreeMetricsText(HostileView());
  EXPECT_NE(metrics.find("qxremote_tree_hosts{state=\"alive\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("qxremote_tree_hosts{state=\"other\"} 2\n"), std::string::npos);
  EXPECT_NE(metrics.find("qxremote_tree_projects{state=\"other\"} 3\n"), std::string::npos);
  EXPECT_NE(metrics.find("qxremote_tree_domains 1\n"), std::string::npos);
  for (const char* name : {"img", "script", "data:", "7*7", "PLANT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(metrics.find(name), std::string::npos);
  }
  struct Case {
    const char* state;
    const char* label;
  };
  for (const Case& c :
       {Case{"RT", "run-time"}, Case{"Run Time", "run-time"},
        Case{"Configuration", "configuration"}, Case{"", "none"}, Case{"x\"}", "other"}}) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(ProjectStateLabel(c.state), c.label);
  }
}

TEST(WebStateTest, StreamsAreBoundedAndLearnWhatTheyMissed) {
  WebState state;
  for (std::size_t i = 0; i < kMaxStreams; ++i) EXPECT_TRUE(state.AcquireStream());
  EXPECT_FALSE(state.AcquireStream());
  state.ReleaseStream();
  EXPECT_TRUE(state.AcquireStream());

  for (std::size_t i = 0; i < kKeptEvents + 5; ++i) state.Publish("{}");
  bool missed = false;
  std::vector<WebEvent> events = state.WaitEvents(0, std::chrono::steady_clock::now(), &missed);
  EXPECT_TRUE(missed);
  EXPECT_EQ(events.size(), kKeptEvents);
  events = state.WaitEvents(state.LastEventId() - 1, std::chrono::steady_clock::now(), &missed);
  EXPECT_FALSE(missed);
  EXPECT_EQ(events.size(), 1u);
}

// A server on a free port of 127.0.0.1 over a state the test fills.
class WebServerTest : public ::testing::Test {
 protected:
  void Start(WebLogin* login) {
    std::string error;
    ASSERT_TRUE(LoadWebPage(QX_WEB_ROOT, &page_, &error)) << error;
    WebOptions options;
    options.port = 0;
    state_.SetView(HostileView(), true);
    server_ = std::make_unique<WebServer>(
        options, page_, &state_, login,
        WebProviders{[] { return std::string("{\"agent\":{\"running\":true}}"); },
                     [] { return std::optional<std::string>("qxremote_up 1"); }});
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(10, 0);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  WebPage page_;
  WebState state_;
  WebLogin open_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebServerTest, RoutesAnswerWithThePolicyAndEscapedJson) {
  Start(&open_);
  for (const char* path : {"/", "/app.js", "/style.css", "/api/tree", "/api/status", "/metrics",
                           "/api/host/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
                           "/api/project/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"}) {
    SCOPED_TRACE(path);
    const httplib::Result result = client_->Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  const httplib::Result host = client_->Get("/api/host/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E");
  ASSERT_TRUE(host);
  EXPECT_EQ(nlohmann::json::parse(host->body)["user"], "</script><script>alert(2)</script>");
  const httplib::Result metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->body.rfind("qxremote_up 1\n# HELP qxremote_tree_domains", 0), 0u);

  const httplib::Result missing = client_->Get("/api/host/NOSUCH");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const httplib::Result escape = client_->Get("/../../etc/passwd");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);
  const httplib::Result big =
      client_->Post("/api/tree", std::string(kMaxRequestBody + 1, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(WebServerTest, EveryRouteAsksForTheLogin) {
  WebLogin login;
  login.SetToken("0123456789abcdef0123");
  Start(&login);
  for (const char* path : {"/", "/api/tree", "/api/events", "/metrics", "/api/status"}) {
    SCOPED_TRACE(path);
    const httplib::Result refused = client_->Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body.find("\"hosts\""), std::string::npos);
  }
  const httplib::Result allowed =
      client_->Get("/api/tree", {{"Authorization", "Bearer 0123456789abcdef0123"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

TEST_F(WebServerTest, EventStreamCarriesPublishedEvents) {
  Start(&open_);
  state_.Publish(WebJsonText({{"event", "join"}, {"host", "A\n\ndata: forged"}}));
  std::string received;
  const httplib::Result result =
      client_->Get("/api/events", [&](const char* data, std::size_t size) {
        received.append(data, size);
        return received.find("\n\n") == std::string::npos;  // the first event is enough
      });
  EXPECT_NE(received.find("event: station\ndata: {"), std::string::npos) << received;
  EXPECT_NE(received.find("A\\n\\ndata: forged"), std::string::npos) << received;
  EXPECT_EQ(received.find("\ndata: forged"), std::string::npos) << received;
}

}  // namespace
}  // namespace qxstation
