// The outbound SMTP client against a scripted server (byte-exact
// dialogues) and aiosmtpd (AUTH, STARTTLS with a test CA).
#include "peer.h"

#include <openssl/ssl.h>

// Plays both ends of an SMTP session and checks what the client wrote against what was expected. A
// scripted lambda or an aiosmtpd process is the server; on_connection connects to its port on a
// delivery thread, copies the connection's first state into a Result, runs the test's own step,
// then sends QUIT and closes. transaction is the usual step for mail: the envelope, then the text
// if the envelope was accepted. Afterwards the test compares the server's record and the Result.
// main must create the CA and point OpenSSL at it before ssl_init.
char g_hname[512] = "relay.local.test";
u_int g_hname_ip = 0;

namespace {

std::string g_ca;   // folder of the test CA and certificates

// A -1 in ret or ret2 means that step never ran. ret comes from the envelope and ret2 from the
// text, so a refused envelope leaves ret at 0 and ret2 at -1. rsp, eflag and size show the
// connection as smtp_connect left it.
struct Result {
    std::vector<std::string> cmds, rsps;
    int ret = -1, ret2 = -1;
    u_long eflag = 0, size = 0;
    std::string rsp;
};

std::vector<std::string> drain(stacks_t *st)
{
    std::vector<std::string> v;
    char buf[2048];
    while (stack_count(st) > 0 && stack_pull(buf, sizeof buf, st))
        v.emplace_back(buf);
    return v;
}

// Connects to port and runs fn with the connection on a delivery thread.
Result on_connection(int port, const std::function<void(smtp_ct *, Result &)> &fn)
{
    Result r;
    rt::on_worker([&] {
        smtp_ct *ct = smtp_connect(peer::loopback(), htons(uint16_t(port)));
        // ASSERT_NE returns from this lambda only: fn, QUIT and close are skipped, and the caller
        // gets a Result that still holds its defaults.
        ASSERT_NE(ct, nullptr);
        r.rsp = ct->rsp;
        r.eflag = ct->eflag;
        r.size = ct->size;
        fn(ct, r);
        // Called whatever fn did, so tests that compare the server's record either cut it at the
        // last QUIT or expect QUIT at its end.
        smtp_snd_quit(ct);
        smtp_close(ct);
    });
    return r;
}

// Runs the envelope (pipelined or not) and, after a 3xx to DATA, the text.
void transaction(smtp_ct *ct, Result &r, const peer::Work &w, int authed = 0)
{
    stacks_t *cmds = stack_new(0), *rsps = stack_new(0);
    FILE *env = fopen(w.env.c_str(), "r");
    FILE *msg = fopen(w.msg.c_str(), "r");
    // The server's EHLO reply picks the path, so a script must offer PIPELINING exactly when it
    // reads the whole envelope before answering; without it the client waits for a reply after
    // each command.
    r.ret = (ct->eflag & SMTP_E_PIPELINING) ? smtp_snd_envelope_p(ct, cmds, authed, env, rsps)
                                            : smtp_snd_envelope(ct, cmds, authed, env, rsps);
    if (r.ret)
        r.ret2 = smtp_snd_data(ct, msg, rsps);
    fclose(env);
    fclose(msg);
    r.cmds = drain(cmds);
    r.rsps = drain(rsps);
    stack_delete(cmds);
    stack_delete(rsps);
}

const char *EHLO = "EHLO relay.local.test\r\n";

TEST(Client, GreetingAndExtensions)
{
    // sent is what the client wrote before QUIT, and rsp the last line of the last reply, hence
    // 250 STARTTLS in the last row, where size is the 1000 of the SIZE line. The first greeting
    // differs from g_hname in case only and still counts as our own; its 550 text is the client's,
    // as the server never sent it.
    struct Row {
        std::string greeting, ehlo_reply, helo_reply;
        std::string rsp, sent;
        u_long eflag, size;
    } rows[] = {
        // Our own name in the greeting: never greeted back.
        {"220 RELAY.local.test ESMTP\r\n", "", "", "550 mail loop check", "", 0, 0},
        {"554 go away\r\n", "", "", "554 go away", "", 0, 0},
        // EHLO refused: HELO, and no extension at all.
        {"220-peer.test\r\n220 peer.test ESMTP\r\n", "502-not\r\n502 5.5.1 no\r\n", "250 peer.test\r\n",
         "250 peer.test", std::string(EHLO) + "HELO relay.local.test\r\n", 0, 0},
        {"220 peer.test\r\n", "500 what\r\n", "501 no\r\n", "501 no",
         std::string(EHLO) + "HELO relay.local.test\r\n", 0, 0},
        {"220 peer.test\r\n",
         "250-peer.test\r\n250-PIPELINING\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250-DSN\r\n"
         "250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n",
         "", "250 STARTTLS", EHLO, 0x2f, 1000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.greeting);
        peer::Script s([&](peer::Conn &c) {
            c.send(row.greeting);
            if (row.ehlo_reply.empty())
                return;
            c.line();
            c.send(row.ehlo_reply);
            if (!row.helo_reply.empty()) {
                c.line();
                c.send(row.helo_reply);
            }
        });
        Result r = on_connection(s.port(), [](smtp_ct *, Result &) {});
        EXPECT_EQ(r.rsp, row.rsp);
        EXPECT_EQ(r.eflag, row.eflag);
        EXPECT_EQ(r.size, row.size);
        std::string sent = s.received();
        // If no QUIT came, rfind gives npos and substr keeps the whole record, so the comparison
        // works either way.
        EXPECT_EQ(sent.substr(0, sent.rfind("QUIT\r\n")), row.sent);
    }
}

// The script withholds its replies until the fourth envelope line has come, so a client that
// waited for an answer to MAIL would never get that far. One of the three recipients is refused
// with 550, yet DATA follows and both results are 1.
TEST(Client, PipelinedEnvelopeGoesOutBeforeReadingAndDataAfterItsReplies)
{
    peer::Work w("pipelined");
    // The NONmaxrcpt line must not reach the server, and as the script offers no DSN, the NOTIFY
    // and ORCPT of b1 must be dropped from its RCPT.
    w.envelope("NONmaxrcpt\r\nMAIL From:<a@local.test>\r\n"
               "RCPT To:<b1@remote.test> NOTIFY=SUCCESS ORCPT=rfc822;b1@remote.test\r\n"
               "RCPT To:<b2@remote.test>\r\nRCPT To:<b3@remote.test>\r\n");
    // This line is longer than SMTP_DATA_PIECE and has a dot at offset SMTP_DATA_PIECE - 2, near
    // the edge of a piece. Taking a new piece for a new line could double that dot; the expected
    // text keeps it single.
    std::string longline = std::string(SMTP_DATA_PIECE - 2, 'A') + ".tail\r\n";
    w.message("Subject: dots\r\n\r\n.\r\n.x\r\n" + longline + "end");
    std::vector<std::string> lines;
    std::string text;
    peer::Script s([&](peer::Conn &c) {
        c.send("220 peer.test\r\n");
        c.line();
        c.send("250-peer.test\r\n250 PIPELINING\r\n");
        // Not one reply until the whole envelope has come; DATA only after
        // its replies.
        for (std::string l; (l = c.line()) != "" && (lines.push_back(l), l != "RCPT To:<b3@remote.test>\r\n");)
            ;
        c.send("250 ok\r\n250 ok\r\n550 5.1.1 no such user\r\n250 ok\r\n");
        lines.push_back(c.line());
        c.send("354 go\r\n");
        text = c.data();
        c.send("250 2.0.0 queued\r\n");
    });
    Result r = on_connection(s.port(), [&](smtp_ct *ct, Result &res) {
        // Set inside the callback, which runs on the delivery thread that sends the text; the
        // X-ovix line in the expected text comes from it.
        thr_tcb()->filterend = 1;
        transaction(ct, res, w);
    });
    s.received();
    EXPECT_EQ(lines, (std::vector<std::string>{"MAIL From:<a@local.test>\r\n", "RCPT To:<b1@remote.test>\r\n",
                                                      "RCPT To:<b2@remote.test>\r\n", "RCPT To:<b3@remote.test>\r\n",
                                                      "DATA\r\n"}));
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(r.ret2, 1);
    EXPECT_EQ(r.cmds, (std::vector<std::string>{"MAIL From:<a@local.test>", "RCPT To:<b1@remote.test>",
                                                "RCPT To:<b2@remote.test>", "RCPT To:<b3@remote.test>", "DATA"}));
    EXPECT_EQ(r.rsps, (std::vector<std::string>{"250 ok", "250 ok", "550 5.1.1 no such user", "250 ok", "354 go",
                                                "250 2.0.0 queued"}));
    // Dots doubled at line starts only, the mark last in the header.
    EXPECT_EQ(text, "Subject: dots\r\nX-ovix: filterend\r\n\r\n..\r\n..x\r\n" + longline + "end\r\n.\r\n");
}

TEST(Client, DsnAndAuthParametersOneCommandAtATime)
{
    peer::Work w("dsn");
    w.envelope("NONmaxrcpt\r\nMAIL From:<a@local.test>\r\n"
               "RCPT To:<b1@remote.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;b1@remote.test\r\n");
    w.message("Subject: x\r\n\r\nbody\r\n");
    for (int authed : {0, 1}) {
        SCOPED_TRACE(authed);
        peer::Script s([&](peer::Conn &c) {
            c.send("220 peer.test\r\n");
            c.line();
            c.send("250-peer.test\r\n250-DSN\r\n250 AUTH PLAIN\r\n");
            c.line();
            c.send("250 sender ok\r\n");
            c.line();
            c.send("250 rcpt ok\r\n");
            c.line();
            c.send("354 go\r\n");
            c.data();
            c.send("250 queued\r\n");
        });
        Result r = on_connection(s.port(), [&](smtp_ct *ct, Result &res) {
            // This object lives on the lambda's stack, so the thread's pointer to it is cleared
            // before the lambda returns.
            envelope_from_t from{};
            from.auth = const_cast<char *>("a=b@local.test");
            from.id = const_cast<char *>("ENV 1");
            from.ret = const_cast<char *>("HDRS");
            thr_tcb()->from = &from;
            transaction(ct, res, w, authed);
            thr_tcb()->from = nullptr;
        });
        std::string sent = s.received();
        std::string mail = authed ? "MAIL From:<a@local.test> ENVID=ENV+201 RET=HDRS\r\n"
                                  : "MAIL From:<a@local.test> AUTH=a+3Db@local.test ENVID=ENV+201 RET=HDRS\r\n";
        EXPECT_NE(sent.find(mail), std::string::npos) << sent;
        EXPECT_NE(sent.find("RCPT To:<b1@remote.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;b1@remote.test\r\n"),
                  std::string::npos);
        EXPECT_EQ(r.ret2, 1);
    }
}

// The script answers MAIL and then nothing more, once with a temporary 451 and once with a
// permanent 553. Both must lead straight to QUIT, with no RCPT or DATA in between.
TEST(Client, RefusedSenderEndsTheTransaction)
{
    peer::Work w("mailrefused");
    w.envelope("NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b1@remote.test>\r\nRCPT To:<b2@remote.test>\r\n");
    w.message("Subject: x\r\n\r\nbody\r\n");
    for (const char *reply : {"451 try later\r\n", "553 no\r\n"}) {
        peer::Script s([&](peer::Conn &c) {
            c.send("220 peer.test\r\n");
            c.line();
            c.send("250 peer.test\r\n");
            c.line();
            c.send(reply);
        });
        Result r = on_connection(s.port(), [&](smtp_ct *ct, Result &res) { transaction(ct, res, w); });
        EXPECT_EQ(s.received(), std::string(EHLO) + "MAIL From:<a@local.test>\r\nQUIT\r\n");
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.cmds.size(), 1u);
        EXPECT_EQ(r.rsps.size(), 1u);
    }
}

// Every byte has its high bit set, as the values cycle: eight_bit(4) is e3 e4 e5 e3.
std::string eight_bit(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char(0xe3 + i % 3);
    return s;
}

// The script never offers 8BITMIME, which forces the conversion. The expected base64 is built here
// with the client's own encoder, one output line at a time.
TEST(Client, EightBitPartsGoOutAsBase64WithoutEightBitMime)
{
    std::string body98 = eight_bit(98);
    std::string b64_1, b64_2;
    {
        char out[100];
        base64_encode2((body98 + "\r\n").data(), 57, out, sizeof out);
        b64_1 = out;
        base64_encode2((body98 + "\r\n").data() + 57, 43, out, sizeof out);
        b64_2 = out;
    }
    // The 98 bytes and CRLF make 100, split as 57 and 43: 19 groups of three give 76 characters,
    // 15 groups give 60.
    ASSERT_EQ(b64_1.size(), 76u);
    ASSERT_EQ(b64_2.size(), 60u);
    std::string part8 = eight_bit(10);
    std::string part8b64;
    {
        char out[100];
        base64_encode2((part8 + "\r\n").data(), 12, out, sizeof out);
        part8b64 = out;
    }
    // In a header the high bit is cleared instead: c3 a9 becomes 43 29, the characters C and ).
    // The former transfer encoding is kept under an X- name. In the multipart message only the
    // part with high bytes is encoded; the quoted-printable body changes only in its doubled dot,
    // and preamble and epilogue are dropped.
    struct Row {
        const char *name;
        std::string message, wire;
    } rows[] = {
        {"plain",
         "Subject: caf\xc3\xa9\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" + body98 + "\r\n",
         "Subject: cafC)\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Transfer-Encoding: 8bit\r\nContent-Transfer-Encoding: base64\r\n"
         "X-MIME-Autoconverted: from 8bit to base64 by relay.local.test\r\nX-ovix: filterend\r\n\r\n" +
             b64_1 + "\r\n" + b64_2 + "\r\n\r\n.\r\n"},
        {"multipart",
         "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
         "preamble\r\n--BB\r\nContent-Type: text/plain\r\n\r\n" + part8 + "\r\n"
         "--BB\r\nContent-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain\r\n\r\n"
         "caf=C3=A9\r\n.dot\r\n--BB--\r\nepilogue\r\n",
         "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n"
         "X-ovix: filterend\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
         "X-MIME-Autoconverted: from 8bit to base64 by relay.local.test\r\n\r\n" + part8b64 + "\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "caf=C3=A9\r\n..dot\r\n--BB--\r\n.\r\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        peer::Work w(std::string("eight-") + row.name);
        w.envelope("NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b@remote.test>\r\n");
        w.message(row.message);
        std::string text;
        peer::Script s([&](peer::Conn &c) {
            c.send("220 peer.test\r\n");
            c.line();
            c.send("250-peer.test\r\n250 PIPELINING\r\n");
            c.line();
            c.line();
            c.send("250 ok\r\n250 ok\r\n");
            c.line();
            c.send("354 go\r\n");
            text = c.data();
            c.send("250 queued\r\n");
        });
        int to7bit = 0;
        Result r = on_connection(s.port(), [&](smtp_ct *ct, Result &res) {
            thr_tcb()->filterend = 1;
            transaction(ct, res, w);
            to7bit = thr_tcb()->to7bit;
        });
        s.received();
        EXPECT_EQ(r.ret2, 1);
        EXPECT_EQ(to7bit, 1);
        EXPECT_EQ(text, row.wire);
    }
}

// AUTH exchanges against the scripted server: the lines sent, the result,
// and no secret in the log.
TEST(Client, AuthMechanismsAndTheirEnds)
{
    // Each reply answers one client line, so sent has as many lines as there are replies. A mask
    // of 0 sends nothing and counts as success. With PLAIN and LOGIN both allowed, a 535 to PLAIN
    // ends the attempt without LOGIN being tried.
    struct Row {
        int mask;
        std::vector<std::string> replies;
        std::string sent;
        int ok;
    };
    std::vector<Row> rows = {
        {SMTP_AUTH_PLAIN, {"235 ok\r\n"}, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", 1},
        {SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN, {"535 no\r\n"}, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", 0},
        {SMTP_AUTH_LOGIN, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         "AUTH LOGIN\r\nYm9i\r\nc2VjcmV0\r\n", 1},
        {SMTP_AUTH_LOGIN, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 no\r\n"},
         "AUTH LOGIN\r\nYm9i\r\nc2VjcmV0\r\n", 0},
        // Only a 2xx to the password is a login.
        {SMTP_AUTH_LOGIN, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "334 more?\r\n"},
         "AUTH LOGIN\r\nYm9i\r\nc2VjcmV0\r\n", 0},
        {SMTP_AUTH_LOGIN, {"504 no\r\n"}, "AUTH LOGIN\r\n", 0},
        {0, {}, "", 1},
    };
    // CRAM-MD5 answers a challenge of any length with the digest of all of it.
    std::string challenge = "<" + std::string(200, 'c') + "@peer.test>";
    std::string b64c, b64a;
    {
        char out[1024];
        base64_encode2(challenge.data(), unsigned(challenge.size()), out, sizeof out);
        b64c = out;
        unsigned char d[16];
        // The challenge is the text and the password the key, 6 being its length. The answer is
        // the user name, a space and 32 lowercase hex digits: 36 bytes for bob, or 48 characters
        // of base64.
        hmac_md5(reinterpret_cast<const unsigned char *>(challenge.data()), int(challenge.size()),
                 reinterpret_cast<const unsigned char *>("secret"), 6, d);
        std::string answer = "bob ";
        for (unsigned char c : d) {
            char hx[3];
            snprintf(hx, sizeof hx, "%02x", c);
            answer += hx;
        }
        base64_encode2(answer.data(), unsigned(answer.size()), out, sizeof out);
        b64a = out;
    }
    // With both bits in the mask CRAM-MD5 is used, so only the digest goes out.
    rows.push_back({SMTP_AUTH_CRAM | SMTP_AUTH_PLAIN, {"334 " + b64c + "\r\n", "235 ok\r\n"},
                    "AUTH CRAM-MD5\r\n" + b64a + "\r\n", 1});
    // A refused CRAM-MD5 is not followed by PLAIN.
    rows.push_back({SMTP_AUTH_CRAM | SMTP_AUTH_PLAIN, {"334 " + b64c + "\r\n", "535 no\r\n"},
                    "AUTH CRAM-MD5\r\n" + b64a + "\r\n", 0});
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sent);
        rt::clear_log();
        peer::Script s([&](peer::Conn &c) {
            c.send("220 peer.test\r\n");
            c.line();
            c.send("250-peer.test\r\n250 AUTH PLAIN LOGIN CRAM-MD5\r\n");
            for (const auto &reply : row.replies) {
                c.line();
                c.send(reply);
            }
        });
        int ok = -1;
        on_connection(s.port(), [&](smtp_ct *ct, Result &) { ok = smtp_auth(row.mask, "bob", "secret", ct); });
        std::string sent = s.received();
        EXPECT_EQ(ok, row.ok);
        // Cuts off the EHLO line and the final QUIT; the count is the position of QUIT less the
        // length of EHLO, 0 where no AUTH was sent.
        EXPECT_EQ(sent.substr(strlen(EHLO), sent.rfind("QUIT\r\n") - strlen(EHLO)), row.sent);
        std::string log = netns::slurp(rt::log_file());
        // The password is looked for as it stands and in the encoded forms the PLAIN and LOGIN
        // rows put on the wire.
        EXPECT_EQ(log.find("secret"), std::string::npos);
        EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
        EXPECT_EQ(log.find("AGJvYgBzZWNyZXQ="), std::string::npos);
    }
}

TEST(ClientPeers, CramMd5OfRfc2195AndNoSecondMechanism)
{
    peer::Aiosmtpd p("cram", ", \"auth\": {\"user\": \"tim\", \"password\": \"tanstaaftanstaaf\"}");
    ASSERT_TRUE(p.ready()) << p.out();
    int ok = -1;
    on_connection(p.port(), [&](smtp_ct *ct, Result &) {
        EXPECT_TRUE(ct->eflag & SMTP_E_AUTH);
        ok = smtp_auth(7, "tim", "tanstaaftanstaaf", ct);
    });
    EXPECT_EQ(ok, 1);
    EXPECT_NE(p.log().find("\"mech\": \"CRAM-MD5\", \"user\": \"tim\", \"ok\": true"), std::string::npos) << p.log();

    peer::Aiosmtpd refusing("cram-refused", ", \"auth\": {\"user\": \"tim\", \"password\": \"tanstaaftanstaaf\"},"
                                      " \"refuse\": [\"CRAM-MD5\"]");
    ASSERT_TRUE(refusing.ready()) << refusing.out();
    // ok still holds 1 from the first peer, so a callback that never ran would fail the check for
    // 0 too.
    on_connection(refusing.port(), [&](smtp_ct *ct, Result &) { ok = smtp_auth(7, "tim", "tanstaaftanstaaf", ct); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(netns::count_of(refusing.log(), "\"auth\""), 0) << refusing.log();
}

TEST(ClientPeers, StartTlsChecksChainAndNameThenGreetsAgain)
{
    std::string tls = ", \"tls\": {\"cert\": \"" + g_ca + "/mx.pem\", \"key\": \"" + g_ca + "/mx.key\"}" +
                      ", \"auth\": {\"user\": \"bob\", \"password\": \"secret\"}";
    peer::Aiosmtpd good("tls", tls);
    ASSERT_TRUE(good.ready()) << good.out();
    peer::Aiosmtpd self("tls-self", ", \"tls\": {\"cert\": \"" + g_ca + "/self.pem\", \"key\": \"" + g_ca + "/self.key\"}");
    ASSERT_TRUE(self.ready()) << self.out();
    struct Row {
        peer::Aiosmtpd *peer;
        const char *name;
        int ok;
    } rows[] = {
        {&good, "mx.example.test", 1},
        {&good, "MX.Example.Test", 1},
        {&good, "other.example.test", 0},   // a name the certificate lacks
        {&good, "[127.0.0.1]", 0},          // an address it lacks
        {&self, "mx.example.test", 0},      // a chain nobody trusts
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int ok = -1, authed = -1;
        u_long before = 0, after = 0;
        on_connection(row.peer->port(), [&](smtp_ct *ct, Result &) {
            // The connection goes to loopback, so the name the certificate is checked against is
            // put in by hand, before the handshake. The second row shows that its case does not
            // matter.
            sncpy(ct->peer, row.name, sizeof ct->peer);
            before = ct->eflag;
            ok = smtp_starttls_client(ct);
            after = ct->eflag;
            if (ok)
                authed = smtp_auth(SMTP_AUTH_PLAIN, "bob", "secret", ct);
        });
        EXPECT_EQ(ok, row.ok);
        EXPECT_TRUE(before & SMTP_E_STARTTLS);
        if (ok) {
            // The flags now come from the EHLO repeated under TLS, where STARTTLS is no longer
            // offered.
            EXPECT_FALSE(after & SMTP_E_STARTTLS);
            EXPECT_EQ(authed, 1);
        }
    }
    // The second EHLO came under TLS, before AUTH.
    std::string log = good.log();
    EXPECT_NE(log.find("\"ev\": \"ehlo\", \"host\": \"relay.local.test\", \"tls\": true"), std::string::npos) << log;
    EXPECT_LT(log.find("\"tls\": true"), log.find("\"ev\": \"auth\""));
}

} // namespace

int main(int argc, char **argv)
{
    netns::enter(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    g_ca = rt::root() + "/ca";
    std::filesystem::create_directories(g_ca);
    peer::make_ca(g_ca);
    // OpenSSL takes its default trust store from these variables, so they are set after the CA
    // exists and before ssl_init. Without them mx.pem would fail the chain check and the rows
    // expecting success would break.
    setenv("SSL_CERT_FILE", (g_ca + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", g_ca.c_str(), 1);
    ssl_init();
    return RUN_ALL_TESTS();
}
