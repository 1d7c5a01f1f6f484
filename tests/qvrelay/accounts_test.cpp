/*
 * Exercises Accounts over a real SQLite store in a temporary directory, a Hub, a manual clock and
 * an SMS sender that records instead of delivering. Each test drives the public calls (SendCode,
 * Login, Me, AddDevice, the native and exchange flows) and reads outcomes from returned results,
 * recorded messages and the clock. The fixture captures every log line so TearDown can check that
 * no delivered code or issued token was written to it. Open can run again mid-test to rebuild
 * everything on the same database file, which is how persistence across a restart is checked.
 */
#include "qvrelay/accounts/accounts.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "fake_link.h"
#include "protocol/relay_messages.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace qv::accounts {
namespace {

using namespace std::chrono_literals;

// Keeps what would have gone out by SMS.
class RecordingSms : public SmsSender {
 public:
  // When `fail` is set it returns before recording, so a failed delivery leaves `sent` unchanged.
  Result<void> Send(const std::string& phone, const std::string& code) override {
    if (fail) return Fail("gateway down");
    sent.emplace_back(phone, code);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
};

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is appended with a newline to logged_, which TearDown searches; it is installed
    // before Open so anything logged while opening is captured too.
    log::SetSink([this](std::string_view line) { logged_ += std::string(line) + "\n"; });
    Open();
  }
  void TearDown() override {
    // No code or token ever reaches the log.
    for (const auto& [phone, code] : sms_->sent) EXPECT_EQ(logged_.find(code), std::string::npos) << logged_;
    for (const auto& token : tokens_) EXPECT_EQ(logged_.find(token), std::string::npos) << logged_;
    log::SetOutput(stderr);
  }
  // Opens the store, hub and accounts afresh on the same database: a restart.
  void Open() {
    // Accounts was built on *hub_ and *store_, and the hub on *store_, so each is destroyed before
    // what it was given; only then does assigning store_ below release the old database.
    accounts_.reset();
    hub_.reset();
    // The path is the same on every call, so a second Open reads what the first one wrote.
    store_ = store::OpenSqlite((dir_.path() / "relay.db").string()).value();
    hub_ = std::make_unique<hub::Hub>(*store_, clock_);
    // The same sms_ and clock_ are passed on every Open, so recorded messages and elapsed time
    // carry over a restart.
    accounts_ = std::make_unique<Accounts>(*store_, *hub_, AccountOptions{.secret = "a test secret, 32 bytes long!!"},
                                           sms_, clock_);
  }
  // Sends a code to `phone` and returns it as delivered.
  std::string SendCode(const std::string& phone, const std::string& address = "192.0.2.1") {
    // A failed send records nothing new, so the value returned below may be a code from an earlier
    // call.
    auto r = accounts_->SendCode(phone, address);
    EXPECT_TRUE(r) << r.error().text;
    // Returns "" only when nothing has ever been recorded.
    return sms_->sent.empty() ? "" : sms_->sent.back().second;
  }
  std::string SignIn(const std::string& phone) {
    std::string code = SendCode(phone);
    // Signs in with the code just delivered; a failure is reported but the test goes on with an
    // empty token.
    auto token = accounts_->Login(phone, code);
    EXPECT_TRUE(token) << token.error().text;
    // Recorded so TearDown can check the token never appears in the log.
    tokens_.push_back(token.value_or(""));
    return token.value_or("");
  }
  std::string Host(const std::string& password) {
    // Kept in hosts_ so a test can later pass the same link to Hub::HostClosed.
    auto host = std::make_shared<hub::FakeLink>();
    hosts_.push_back(host);
    EXPECT_TRUE(hub_->RegisterHost(host, protocol::Encode(protocol::Registration{.password = password, .name = "pc"})));
    // The deviceId of the newest "registered" message, or "" when registration produced none.
    return host->Last("registered").value("deviceId", "");
  }

  // Declared first so it is destroyed last, after accounts_, hub_ and store_ (destroyed in that
  // order), leaving the database file in place while they close.
  test::TempDir dir_;
  qv::test::ManualClock clock_;
  std::shared_ptr<RecordingSms> sms_ = std::make_shared<RecordingSms>();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<Accounts> accounts_;
  std::vector<std::shared_ptr<hub::FakeLink>> hosts_;
  std::vector<std::string> tokens_;
  std::string logged_;
};

TEST_F(AccountsTest, CodesAreSixDigitsExpireAndLockAfterFiveWrongTries) {
  struct Case {
    const char* what;
    int wrong_tries;
    int64_t wait;           // seconds after sending, before the right code
    std::string_view want;  // empty: signed in
  };
  const Case cases[] = {
      {"right away", 0, 0, ""},
      {"just in time", 0, Accounts::kCodeLifetime - 1, ""},
      {"expired", 0, Accounts::kCodeLifetime, kErrNoCode},
      {"four wrong, then right", 4, 10, ""},
      {"five wrong lock the code", 5, 10, kErrCodeLocked},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh phone, e.g. the third uses 13800000002, so earlier wrong tries and
    // used codes cannot leak into it.
    const std::string phone = "1380000000" + std::to_string(n++);
    std::string code = SendCode(phone);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    // A guess that cannot equal the code: "000001" when the code happens to be "000000", otherwise
    // "000000".
    std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < c.wrong_tries; ++i) {
      auto r = accounts_->Login(phone, wrong);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, kErrWrongCode);
    }
    // The wait counts from the send, so kCodeLifetime - 1 is the last accepted second and
    // kCodeLifetime itself is already expired.
    clock_.Advance(std::chrono::seconds(c.wait));
    auto r = accounts_->Login(phone, code);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->size(), 43u);
      tokens_.push_back(*r);
      // A code signs in once.
      auto again = accounts_->Login(phone, code);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text, kErrNoCode);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.want);
    }
    clock_.Advance(std::chrono::seconds(3600));  // past every send limit
  }
  // The database holds no code in a form a million guesses would undo.
  for (const auto& [phone, code] : sms_->sent) {
    // Hashes each delivered code as plain SHA-256 of its six digits and hands that straight to the
    // store, bypassing Accounts; the store must not answer kAccepted.
    auto check =
        store_->CheckSmsCode(phone, HexEncode(Sha256({reinterpret_cast<const uint8_t*>(code.data()), 6})), clock_.UnixSeconds());
    ASSERT_TRUE(check);
    EXPECT_NE(*check, store::CodeCheck::kAccepted);
  }
}

TEST_F(AccountsTest, SendsAreLimitedPerPhoneAndPerAddress) {
  struct Send {
    int64_t at;  // seconds from the start
    std::string phone;
    std::string address;
    bool allowed;
  };
  const std::vector<Send> sends = {
      {0, "13900000000", "192.0.2.1", true},
      {30, "13900000000", "192.0.2.1", false},  // a minute between sends to one phone
      {30, "13900000000", "192.0.2.2", false},  // from anywhere
      {60, "13900000000", "192.0.2.1", true},
      {120, "13900000000", "192.0.2.1", true},
      {180, "13900000000", "192.0.2.1", true},
      {240, "13900000000", "192.0.2.1", true},
      {300, "13900000000", "192.0.2.1", false},  // five an hour
      {3600, "13900000000", "192.0.2.1", true},  // the first one has aged out
  };
  // Row times are offsets from this moment, not from the previous send.
  const int64_t start = clock_.UnixSeconds();
  for (const Send& s : sends) {
    // Advances by the gap to the row's absolute time, e.g. 30 seconds from offset 30 to 60 and
    // zero between two rows at offset 30; rows are listed in time order.
    clock_.Advance(std::chrono::seconds(start + s.at - clock_.UnixSeconds()));
    auto r = accounts_->SendCode(s.phone, s.address);
    EXPECT_EQ(r.has_value(), s.allowed) << "at " << s.at << " from " << s.address;
    // Every refusal here is a limit, reported as status 429 with kErrSendLimited.
    if (!r) {
      EXPECT_EQ(r.error().status, 429);
      EXPECT_EQ(r.error().text, kErrSendLimited);
    }
  }
  // One address, or addresses of one IPv6 /64, many phones: twenty an hour.
  const struct {
    const char* phones;
    // Maps a send index to an address: the first source always gives the same IPv4 address, the
    // second a new address in 2001:db8:5:6::/64 each time, e.g. index 0 gives 2001:db8:5:6::1.
    std::string (*address)(int);
  } sources[] = {
      {"1370000", [](int) { return std::string("198.51.100.7"); }},
      {"1360000", [](int i) { return "2001:db8:5:6::" + std::to_string(i + 1); }},
  };
  for (const auto& source : sources) {
    int allowed = 0;
    // Thirty distinct phones, so only the per-address count can refuse; neither source has sent
    // before.
    for (int i = 0; i < 30; ++i)
      allowed += accounts_->SendCode(source.phones + std::to_string(1000 + i), source.address(i)) ? 1 : 0;
    EXPECT_EQ(allowed, Accounts::kAddressHourly) << source.phones;
  }
}

TEST_F(AccountsTest, BadPhonesAndFailedDeliveriesAreRefused) {
  // Each is refused as malformed before any message goes out; the last has 21 digits.
  for (const char* phone : {"", "12345", "+", "1380000000a", "138 0000 0000", "123456789012345678901"}) {
    auto r = accounts_->SendCode(phone, "192.0.2.1");
    ASSERT_FALSE(r) << phone;
    EXPECT_EQ(r.error().text, kErrBadPhone);
  }
  // With the gateway failing, a well-formed number yields kErrSmsFailed instead of success.
  sms_->fail = true;
  auto r = accounts_->SendCode("+8613800000000", "192.0.2.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kErrSmsFailed);
}

TEST_F(AccountsTest, SessionsSurviveARestartAndEndAtLogoutOrExpiry) {
  const std::string token = SignIn("13800000000");
  // Rebuilds store, hub and accounts on the same file: the token still works only if the session
  // was persisted.
  Open();
  auto me = accounts_->Me(token);
  ASSERT_TRUE(me) << me.error().text;
  EXPECT_EQ(me->phone, "13800000000");
  // After Logout the token is refused with 401 and kErrSignedOut, a different text from an unknown
  // token's.
  accounts_->Logout(token);
  auto after = accounts_->Me(token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 401);
  EXPECT_EQ(after.error().text, kErrSignedOut);

  const std::string second = SignIn("13800000000");
  // Advancing exactly kSessionLifetime already ends the session.
  clock_.Advance(std::chrono::seconds(Accounts::kSessionLifetime));
  EXPECT_FALSE(accounts_->Me(second));
  // Empty, junk and SQL-shaped tokens are all simply refused.
  for (const char* bogus : {"", "x", "' OR 1=1 --"}) EXPECT_FALSE(accounts_->Me(bogus)) << bogus;
}

TEST_F(AccountsTest, EachAccountSeesOnlyTheDevicesItAddedWithTheirPassword) {
  const std::string alice = SignIn("13800000001");
  const std::string bob = SignIn("13800000002");
  // Two hosts with distinct passwords; their device IDs come back from registration.
  const std::string pc = Host("11112222");
  const std::string laptop = Host("33334444");

  struct Add {
    const std::string* token;
    std::string device;
    std::string password;
    int want_status;  // 0: added
  };
  // Rows run in order, so bob's failed try on the laptop precedes his successful add; a device
  // with no host online is refused with the same 403 as a wrong password, and an empty password
  // with 400.
  const std::vector<Add> adds = {
      {&alice, pc, "11112222", 0},   {&bob, laptop, "11112222", 403},       // another device's password
      {&bob, laptop, "33334444", 0}, {&bob, "123456789", "33334444", 403},  // not online
      {&bob, pc, "", 400},
  };
  for (const Add& a : adds) {
    auto r = accounts_->AddDevice(*a.token, a.device, a.password, "192.0.2.50");
    EXPECT_EQ(r.has_value(), a.want_status == 0) << a.device;
    if (!r) {
      EXPECT_EQ(r.error().status, a.want_status) << a.device;
    }
  }
  // Each list holds only the caller's own additions: alice's pc and bob's laptop.
  auto alices = accounts_->Devices(alice);
  ASSERT_TRUE(alices);
  ASSERT_EQ(alices->size(), 1u);
  EXPECT_EQ((*alices)[0].id, pc);
  EXPECT_TRUE((*alices)[0].online);
  auto bobs = accounts_->Devices(bob);
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].id, laptop);

  // "online" is the relay's word of the moment.
  hub_->HostClosed(*hosts_[1]);
  bobs = accounts_->Devices(bob);
  ASSERT_TRUE(bobs);
  EXPECT_FALSE((*bobs)[0].online);
  // An empty token lists nothing.
  EXPECT_FALSE(accounts_->Devices(""));
}

TEST_F(AccountsTest, AddingDevicesIsLimitedLikeViewerJoins) {
  const std::string alice = SignIn("13800000001");
  const std::string pc = Host("11112222");
  // kFailures wrong passwords from one address make even the right password wait.
  for (int i = 0; i < Limiter::kFailures; ++i) EXPECT_FALSE(accounts_->AddDevice(alice, pc, "wrong", "192.0.2.50"));
  auto r = accounts_->AddDevice(alice, pc, "11112222", "192.0.2.50");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("秒后重试"), std::string::npos) << r.error().text;
  // Eleven seconds is past the first lockout's wait, so the next try goes through.
  clock_.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(accounts_->AddDevice(alice, pc, "11112222", "192.0.2.50"));
}

TEST_F(AccountsTest, BrowserExchangeCodesNeedTheVerifierAndWorkOnceWithinAMinute) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const NativeLogin login{S256(verifier), "http://127.0.0.1:5000/callback", "xyz"};
  // RFC 7636's own example.
  EXPECT_EQ(login.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // BeginNative stores the login under a key; TakeNative returns it once and removes it.
  auto key = accounts_->BeginNative(login);
  ASSERT_TRUE(key);
  ASSERT_TRUE(accounts_->HasNative(*key));
  auto taken = accounts_->TakeNative(*key);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->redirect_uri, login.redirect_uri);
  EXPECT_FALSE(accounts_->TakeNative(*key));  // once

  // Finds or creates the user for this subject with the given name, which Me must later report.
  auto user = accounts_->UserBySubject("https://idp|7", "Wang");
  ASSERT_TRUE(user);
  struct Case {
    const char* what;
    std::string verifier;
    int64_t wait;
    bool want;
  };
  const Case cases[] = {
      {"right", verifier, 0, true},
      {"just in time", verifier, Accounts::kExchangeLifetime - 1, true},
      {"too late", verifier, Accounts::kExchangeLifetime, false},
      {"the challenge itself", login.challenge, 0, false},
      {"one character off", verifier.substr(0, 42) + "j", 0, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own code issued at the current time, so its wait starts from issue.
    auto code = accounts_->IssueExchangeCode(login, *user);
    ASSERT_TRUE(code);
    clock_.Advance(std::chrono::seconds(c.wait));
    // The verifier must match the login's challenge through S256; the challenge itself or a
    // verifier one character off fails.
    auto token = accounts_->Exchange(*code, c.verifier);
    EXPECT_EQ(token.has_value(), c.want) << c.what;
    if (token) {
      EXPECT_EQ(accounts_->Me(*token).value().name, "Wang");
      // A code that exchanged once is refused the second time.
      EXPECT_FALSE(accounts_->Exchange(*code, c.verifier)) << "used twice: " << c.what;
    }
  }
  // A native attempt is kept five minutes.
  auto late = accounts_->BeginNative(login);
  ASSERT_TRUE(late);
  // Exactly kNativeLifetime after BeginNative the attempt is already gone.
  clock_.Advance(std::chrono::seconds(Accounts::kNativeLifetime));
  EXPECT_FALSE(accounts_->HasNative(*late));
}

}  // namespace
}  // namespace qv::accounts
