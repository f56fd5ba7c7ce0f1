// The static, DNS and clone route threads of mq-deliverd, run by the core's
// dispatcher on a real queue tree, against nsd and the scripted name server
// on port 53 and scripted SMTP servers on port 25 of 127.0.0.x, all inside
// the test's own network namespace.
#include "dns.h"
#include "queue_env.h"
#include "route.h"

#include <fcntl.h>
#include <functional>
#include <map>

namespace {

using qenv::Entry;
using qenv::g_queue;
dnsenv::Servers g_dns;

// What a scripted server answers to each command.
struct Dialog {
    // The defaults make a server that accepts everything and offers PIPELINING. Replies are sent
    // byte for byte, so each must bring its own line end, and a test can send a malformed one.
    std::string greeting = "220 peer.test ESMTP\r\n";
    std::string ehlo = "250-peer.test\r\n250 PIPELINING\r\n";
    std::string helo = "250 peer.test\r\n";
    std::string mail = "250 ok\r\n";
    // An address without an entry here is accepted with "250 ok".
    std::map<std::string, std::string> rcpt;   // address -> reply
    std::string data = "354 go\r\n";
    std::string final = "250 2.0.0 queued\r\n";
};

// Answers commands one line at a time until QUIT or until the client closes. After it returns,
// Script goes on reading until the close, so a client that is still sending does not meet a closed
// socket.
void serve(peer::Conn &c, const Dialog &d)
{
    c.send(d.greeting);
    // With a greeting other than 220 there is no dialogue; the client's QUIT is answered by
    // Script.
    if (d.greeting.compare(0, 3, "220") != 0)
        return;
    for (std::string l; !(l = c.line()).empty();) {
        std::string cmd = l.substr(0, 4);
        if (cmd == "EHLO")
            c.send(d.ehlo);
        else if (cmd == "HELO")
            c.send(d.helo);
        else if (cmd == "MAIL")
            c.send(d.mail);
        else if (cmd == "RCPT") {
            std::string addr = l.substr(l.find('<') + 1, l.find('>') - l.find('<') - 1);
            c.send(d.rcpt.count(addr) ? d.rcpt.at(addr) : "250 ok\r\n");
        } else if (cmd == "DATA") {
            c.send(d.data);
            // Message text follows a 3xx reply alone. After a refusal such as 503 the next line is
            // read as a command again.
            if (d.data[0] == '3') {
                c.data();
                c.send(d.final);
            }
        } else if (cmd == "QUIT") {
            c.send("221 bye\r\n");
            return;
        } else
            c.send("502 what\r\n");
    }
}

class Routes : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Name servers have to answer before the first test. When they do not, the assertion shows
        // nsd's output and ends the set-up.
        ASSERT_TRUE(dnsenv::start(g_dns, rt::root() + "/dns", {"remote.test"}))
            << netns::slurp(rt::root() + "/dns/nsd.out");
        qenv::setup();
    }
    static void TearDownTestSuite()
    {
        g_dns.nsd.stop();
        g_dns.peer.stop();
    }
};

// The usual envelope file, with two recipients. A test that expects it unchanged afterwards shows
// that both are still waiting.
const char *ENV2 = "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b1@remote.test>\r\nRCPT To:<b2@remote.test>\r\n";

// A final answer removes the envelope file and writes a 550 line to response.f, with the queue
// status still "processing". A passing failure keeps the envelope file, writes no response.f and
// puts its reason in the status.
TEST_F(Routes, ResolverOutcomesEndOrDeferTheRecipients)
{
    struct Row {
        const char *domain;
        std::string response;   // response.f, "" = none
        bool env_kept;
        std::string status;
    } rows[] = {
        {"nores.test", "550 <b@x.nores.test>... Configuration error: resolver not found\r\n", false, "processing"},
        {"gone.remote.test", "550 <b@x.gone.remote.test>... Authoritative Answer Host not found.\r\n", false,
         "processing"},
        {"f3.peer.test", "", true, "Deferred:Non-Authoritative Host not found, or SERVERFAIL."},
        // MX 0 . (RFC 7505), and an exchanger that does not exist: no valid MX.
        {"nullmx.remote.test", "550 <b@x.nullmx.remote.test>... no valid MX\r\n", false, "processing"},
        {"noaddr.remote.test", "550 <b@x.noaddr.remote.test>... no valid MX\r\n", false, "processing"},
        // An exchanger whose name ends in a CNAME loop may be mended: the
        // recipients wait, the reason in the status line.
        {"cloop.remote.test", "", true, "Deferred:Valid name, no data record of requested type."},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.domain);
        // The file name carries the domain while the recipient is at host x below it, so the
        // messages show which of the two they use.
        std::string env = std::string("@D") + row.domain + ".0";
        Entry e("q-resolve-" + std::to_string(n++), env,
                std::string("NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b@x.") + row.domain + ">\r\n");
        e.run();
        EXPECT_EQ(e.has("response.f") ? e.file("response.f") : "", row.response);
        EXPECT_EQ(e.has(env), row.env_kept);
        EXPECT_EQ(e.status(), row.status);
        EXPECT_FALSE(e.has("envelope.log"));
    }
}

TEST_F(Routes, GlueAddressIsUsedWithoutAnAddressQuery)
{
    std::string text;
    peer::Script s("127.0.0.11", 25, [&](peer::Conn &c) { serve(c, Dialog{}); });
    Entry e("q-glue", "@Dg3.peer.test.0", "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b@g3.peer.test>\r\n");
    e.run();
    // received() waits for the server thread to finish, so the complete dialogue is there to
    // search.
    EXPECT_NE(s.received().find("RCPT To:<b@g3.peer.test>\r\n"), std::string::npos);
    EXPECT_FALSE(e.has("@Dg3.peer.test.0"));
    std::string log = g_dns.peer_log();
    EXPECT_NE(log.find("udp 127.0.0.3 g3.peer.test MX"), std::string::npos);
    // The MX query alone was logged: the address of mx1 must have come with its answer, not from a
    // query of its own.
    EXPECT_EQ(log.find("mx1.g3.peer.test A"), std::string::npos);
}

TEST_F(Routes, AddressesTriedFirstLastSecondThenFallbackAfterRefusal)
{
    rt::clear_log();
    peer::Script fb("127.0.0.40", 25, [&](peer::Conn &c) { serve(c, Dialog{}); });
    Entry e("q-fallback", "@Smulti.remote.test.0", ENV2);
    e.run();
    auto refused = rt::log_texts(326);
    // The three records are indexed below, so a different count has to end the test here.
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_NE(refused[0].find("127.0.0.21"), std::string::npos);
    EXPECT_NE(refused[1].find("127.0.0.23"), std::string::npos);
    EXPECT_NE(refused[2].find("127.0.0.22"), std::string::npos);
    EXPECT_NE(fb.received().find("RCPT To:<b2@remote.test>"), std::string::npos);
    EXPECT_FALSE(e.has("@Smulti.remote.test.0"));
}

// The first half has three servers that accept the connection and answer 421. None of them refuses
// it, so the fallback must not be used and both recipients wait. The second half has a storage
// server where nothing listens: one attempt, one refusal, and the envelope stays as it was.
TEST_F(Routes, NoFallbackWithoutRefusalAndStorageServerTriedOnce)
{
    rt::clear_log();
    Dialog busy;
    busy.greeting = "421 busy\r\n";
    {
        // Each Script takes one connection, and its destructor waits for it, up to 20 seconds when
        // none comes. A server passed over would therefore make the test slow as well.
        peer::Script a("127.0.0.21", 25, [&](peer::Conn &c) { serve(c, busy); });
        peer::Script b("127.0.0.22", 25, [&](peer::Conn &c) { serve(c, busy); });
        peer::Script d("127.0.0.23", 25, [&](peer::Conn &c) { serve(c, busy); });
        Entry e("q-busy", "@Smulti.remote.test.0", ENV2);
        e.run();
        EXPECT_EQ(e.env(), ENV2);
        EXPECT_EQ(e.status(), "Deferred: 421 busy");
    }
    EXPECT_TRUE(rt::log_texts(69).empty());
    EXPECT_TRUE(rt::log_texts(326).empty());

    Entry s("q-store", "@Sstore.remote.test.0", ENV2);
    s.run();
    auto refused = rt::log_texts(326);
    // One record means that the refused storage server was not tried again.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("127.0.0.50"), std::string::npos);
    EXPECT_EQ(s.env(), ENV2);
    EXPECT_EQ(s.status(), "Deferred: Connection refused");
}

// Runs one delivery per row against a single server and compares what it leaves: the envelope
// file, the failure pair response.fc and envelope.fc, the receipt pair response.s and envelope.s,
// and the status. A recipient must end in a result file or stay in the envelope file.
TEST_F(Routes, TransactionOutcomesPerRecipient)
{
    const std::string env3 = "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b1@remote.test>\r\n"
                             "RCPT To:<b2@remote.test>\r\nRCPT To:<b3@remote.test>\r\n";
    const std::string ip = " SERVERIP=b00007f\n";
    struct Row {
        const char *name;
        std::string env;
        Dialog dialog;
        std::string message;
        std::string env_after;       // "" = removed
        std::string fc, efc, s, es;  // result files
        std::string status;
    };
    Dialog rcpt2;
    rcpt2.rcpt["b2@remote.test"] = "550 5.1.1 unknown\r\n";
    Dialog full;
    // Without PIPELINING in this reply the client sends one command and waits for its answer.
    full.ehlo = "250 peer.test\r\n";
    full.rcpt["b2@remote.test"] = "452 4.2.2 full\r\n";
    Dialog mail4;
    mail4.ehlo = "250 peer.test\r\n";
    mail4.mail = "451 4.3.0 later\r\n";
    // Copied from mail4, so this server does not offer PIPELINING either; mail5p below is the
    // pipelined counterpart.
    Dialog mail5 = mail4;
    mail5.mail = "553 5.7.1 no\r\n";
    // Pipelined: the RCPT replies after a refused MAIL are not judged.
    Dialog mail5p;
    mail5p.mail = "553 5.7.1 no\r\n";
    mail5p.data = "503 5.5.1 no valid recipients\r\n";
    Dialog loop;
    // Our own host name in another case. It must still be recognised as a loop, so both recipients
    // fail at the EHLO step.
    loop.greeting = "220 Relay.Local.Test ESMTP\r\n";
    Dialog helo;
    // The refused EHLO makes the client fall back to HELO. No extension is known then: NOTIFY must
    // be missing from the RCPT command, and the receipt goes to response.s instead.
    helo.ehlo = "502 5.5.1 no\r\n";
    Dialog size;
    // The row's message has 5000 characters in its body, over the limit of 1000 announced here, so
    // both recipients fail with the EHLO named as the command.
    size.ehlo = "250-peer.test\r\n250 SIZE 1000\r\n";
    Dialog after;
    // b2 is refused at RCPT and b1 after the final dot, so the result files list b2 before b1.
    after.rcpt["b2@remote.test"] = "550 5.1.1 unknown\r\n";
    after.final = "554 5.6.0 rejected\r\n";
    Row rows[] = {
        {"rcpt2", env3, rcpt2, "", "", "550 5.1.1 unknown\r\n", "RCPT To:<b2@remote.test>" + ip, "", "", "processing"},
        {"full", ENV2, full, "", "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b2@remote.test>\r\n", "", "", "",
         "", "Deferred: 452 4.2.2 full"},
        {"mail4", ENV2, mail4, "", ENV2, "", "", "", "", "Deferred:451 4.3.0 later"},
        {"mail5", ENV2, mail5, "", "", "553 5.7.1 no\r\n553 5.7.1 no\r\n",
         "RCPT To:<b1@remote.test>smtpcmd=MAIL From:<a@local.test>" + ip +
             "RCPT To:<b2@remote.test>smtpcmd=MAIL From:<a@local.test>" + ip,
         "", "", "processing"},
        {"mail5p", ENV2, mail5p, "", "", "553 5.7.1 no\r\n553 5.7.1 no\r\n",
         "RCPT To:<b1@remote.test>smtpcmd=MAIL From:<a@local.test>" + ip +
             "RCPT To:<b2@remote.test>smtpcmd=MAIL From:<a@local.test>" + ip,
         "", "", "processing"},
        {"loop", ENV2, loop, "", "", "550 mail loop check\r\n550 mail loop check\r\n",
         "RCPT To:<b1@remote.test> smtpcmd=EHLO relay.local.test" + ip +
             "RCPT To:<b2@remote.test> smtpcmd=EHLO relay.local.test" + ip,
         "", "", "processing"},
        {"helo", "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b1@remote.test> NOTIFY=SUCCESS\r\n", helo, "",
         "", "", "", "250 2.0.0 queued\r\n", "RCPT To:<b1@remote.test> NOTIFY=SUCCESS" + ip, "processing"},
        {"size", ENV2, size, "Subject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n", "",
         "550 Max mailsize over\r\n550 Max mailsize over\r\n",
         "RCPT To:<b1@remote.test> smtpcmd=EHLO relay.local.test" + ip +
             "RCPT To:<b2@remote.test> smtpcmd=EHLO relay.local.test" + ip,
         "", "", "processing"},
        {"after", ENV2, after, "", "", "550 5.1.1 unknown\r\n554 5.6.0 rejected\r\n",
         "RCPT To:<b2@remote.test>" + ip + "RCPT To:<b1@remote.test> smtpcmd=DATA" + ip, "", "", "processing"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        peer::Script s("127.0.0.11", 25, [&](peer::Conn &c) { serve(c, row.dialog); });
        Entry e(std::string("q-") + row.name, "@S[127.0.0.11].0", row.env);
        // Replaces the message Entry has just written; it has to happen before run() and keep the
        // Return-Path line first.
        if (!row.message.empty())
            netns::spit(e.dir + "/#rfc822", "Return-Path: a@local.test\r\n" + row.message);
        e.run();
        // Waits for the server thread to end, which also closes the listening socket before the
        // next row needs the port.
        std::string wire = s.received();
        EXPECT_EQ(e.has("@S[127.0.0.11].0") ? e.env() : "", row.env_after);
        EXPECT_EQ(e.has("response.fc") ? e.file("response.fc") : "", row.fc);
        EXPECT_EQ(e.has("envelope.fc") ? e.file("envelope.fc") : "", row.efc);
        EXPECT_EQ(e.has("response.s") ? e.file("response.s") : "", row.s);
        EXPECT_EQ(e.has("envelope.s") ? e.file("envelope.s") : "", row.es);
        EXPECT_EQ(e.status(), row.status);
        if (std::string(row.name) == "helo") {
            EXPECT_NE(wire.find("HELO relay.local.test\r\n"), std::string::npos);
            EXPECT_NE(wire.find("RCPT To:<b1@remote.test>\r\n"), std::string::npos);
        }
        // Both servers work without pipelining, so a refused MAIL must stop the client before the
        // first RCPT. In mail5p the recipients may already be on their way, hence no such check
        // there.
        if (std::string(row.name) == "mail4" || std::string(row.name) == "mail5") {
            EXPECT_EQ(wire.find("RCPT"), std::string::npos);
        }
    }
}

TEST_F(Routes, RoutingFailuresOfThreadsAtOnceAreEachLoggedOnce)
{
    // Twenty envelope files of one message to a host no rule names: their
    // threads fail together, and every recipient gets its line.
    rt::clear_log();
    // File k holds recipients 2k and 2k+1: the first file r0 and r1, the last, k = 19, r38 and
    // r39. No address occurs twice.
    auto env = [](int k) {
        return "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<r" + std::to_string(2 * k) +
               "@norule.test>\r\nRCPT To:<r" + std::to_string(2 * k + 1) + "@norule.test>\r\n";
    };
    Entry e("q-norule", "@Snorule.test.0", env(0));
    for (int k = 1; k < 20; k++)
        netns::spit(e.dir + "/@Snorule.test." + std::to_string(k), env(k));
    e.run();
    auto lines = rt::log_texts(921);
    EXPECT_EQ(lines.size(), 40u);
    for (int r = 0; r < 40; r++) {
        // The "@" right after the number keeps r1 from matching r10 to r19.
        std::string to = "to=<r" + std::to_string(r) + "@norule.test>";
        int seen = 0;
        for (const auto &l : lines)
            seen += l.find(to) != std::string::npos;
        // The total of 40 alone could hide one line lost and another doubled; counting per
        // recipient finds both.
        EXPECT_EQ(seen, 1) << to;
    }
    EXPECT_FALSE(e.has("envelope.log"));
}

// Raw bytes to the client until it goes away.
void flood(peer::Conn &c, const std::string &piece, int pause_ms = 0)
{
    // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end the
    // whole test process. A short write ends the loop as well.
    while (::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL) == ssize_t(piece.size()))
        if (pause_ms > 0)
            usleep(pause_ms * 1000);
}

TEST_F(Routes, HostileOrMalformedRepliesDeferWithTheirReason)
{
    // The command time-out bounds each whole reply, however its lines come.
    int saved = g_timeout;
    // Two seconds against lines sent every half second in the "drip" row: each line comes in time,
    // but the reply as a whole never ends. The old value is put back after the loop, which no
    // check in it leaves early.
    g_timeout = 2;
    Dialog rcpt2;
    rcpt2.ehlo = "250 peer.test\r\n";
    // A lone digit in place of a three-digit code. It begins like a success, yet the recipient
    // must not count as accepted.
    rcpt2.rcpt["b1@remote.test"] = "2\r\n";
    Dialog final25;
    // The same for the answer to the message text: "25" must not count as delivered, so both
    // recipients stay.
    final25.final = "25\r\n";
    struct Row {
        const char *name;
        std::function<void(peer::Conn &)> peer;
        std::string env_after;
        std::string status;
    } rows[] = {
        {"endless-line", [](peer::Conn &c) { flood(c, "220 " + std::string(4096, 'x')); }, ENV2,
         "Deferred: Message too long"},
        {"flood", [](peer::Conn &c) { flood(c, "220-peer.test\r\n"); }, ENV2, "Deferred: Message too long"},
        {"drip", [](peer::Conn &c) { flood(c, "220-peer.test\r\n", 500); }, ENV2,
         "Deferred: Connection timed out"},
        {"code-2", [&](peer::Conn &c) { serve(c, rcpt2); }, ENV2,
         "Deferred: 452 disconnect server connection in MAIL/RCPT (recv) Protocol error"},
        {"code-25", [&](peer::Conn &c) { serve(c, final25); }, ENV2,
         "Deferred:459 disconnect server connection in DATA (recv) Protocol error"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        rt::clear_log();
        peer::Script s("127.0.0.11", 25, row.peer);
        Entry e(std::string("q-hostile-") + row.name, "@S[127.0.0.11].0", ENV2);
        e.run();
        EXPECT_EQ(e.has("@S[127.0.0.11].0") ? e.env() : "", row.env_after);
        EXPECT_EQ(e.status(), row.status);
        EXPECT_FALSE(e.has("response.fc"));
        // No log record may call b1 sent, since in each row the recipient is still waiting.
        for (const auto &l : rt::log_lines())
            EXPECT_TRUE(l.find("to=<b1@remote.test>") == std::string::npos || l.find("stat=Sent") == std::string::npos)
                << l;
    }
    g_timeout = saved;
}

TEST_F(Routes, NoDataAfterABrokenReplyOrWithoutAnAcceptedRecipient)
{
    // A reply that is no reply ("2") ends the session: the server is not
    // sent the rest of the envelope nor DATA, which it might take as a
    // delivery while every recipient waits for the next pass.
    const std::string one = "250 peer.test\r\n";
    const std::string broken = "Protocol error";
    // The status tells which way the session ran: 452 when the bad reply came while commands went
    // one at a time, 457 when they were pipelined.
    const std::string one_broken = "452 disconnect server connection in MAIL/RCPT (recv) " + broken;
    const std::string piped_broken = "457 disconnect server connection in DATA (recv) " + broken;
    struct Row {
        const char *name;
        std::string ehlo, b1, b2;   // the replies to EHLO and to each RCPT
        // False in the "both-2" row alone: without pipelining, the bad reply to b1 ends the
        // session before b2 is sent. In a pipelined session b2 has gone out before the reply to b1
        // is read.
        bool b2_sent;
        std::string env_after;      // "" = removed
        std::string status;
    } rows[] = {
        {"both-2", one, "2\r\n", "2\r\n", false, ENV2, "Deferred: " + one_broken},
        {"both-2-pipelined", Dialog{}.ehlo, "2\r\n", "2\r\n", true, ENV2, "Deferred: " + piped_broken},
        {"second-2", one, "250 ok\r\n", "2\r\n", true, ENV2, "Deferred:" + one_broken},
        {"second-2-pipelined", Dialog{}.ehlo, "250 ok\r\n", "2\r\n", true, ENV2, "Deferred:" + piped_broken},
        {"both-refused", one, "550 5.1.1 no\r\n", "550 5.1.1 no\r\n", true, "", "processing"},
        {"both-refused-pipelined", Dialog{}.ehlo, "550 5.1.1 no\r\n", "550 5.1.1 no\r\n", true, "", "processing"},
        {"both-later-pipelined", Dialog{}.ehlo, "450 4.2.1 later\r\n", "450 4.2.1 later\r\n", true, ENV2,
         "Deferred: 450 4.2.1 later"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, with the row's EHLO reply deciding on pipelining. Dialog{}.ehlo
        // in the rows is the default that offers it.
        Dialog d;
        d.ehlo = row.ehlo;
        d.rcpt["b1@remote.test"] = row.b1;
        d.rcpt["b2@remote.test"] = row.b2;
        peer::Script s("127.0.0.11", 25, [&](peer::Conn &c) { serve(c, d); });
        Entry e(std::string("q-nodata-") + row.name, "@S[127.0.0.11].0", ENV2);
        e.run();
        std::string wire = s.received();
        // Holds for the pipelined rows too, so DATA must wait until the RCPT replies have been
        // read. In the "second-2" rows b1 was accepted, but as no text was sent it stays in the
        // envelope with b2.
        EXPECT_EQ(wire.find("DATA"), std::string::npos) << wire;
        EXPECT_NE(wire.find("RCPT To:<b1@remote.test>\r\n"), std::string::npos) << wire;
        EXPECT_EQ(wire.find("RCPT To:<b2@remote.test>\r\n") != std::string::npos, row.b2_sent) << wire;
        // The client still takes its leave after a broken reply.
        EXPECT_NE(wire.find("QUIT\r\n"), std::string::npos) << wire;
        EXPECT_EQ(e.has("@S[127.0.0.11].0") ? e.env() : "", row.env_after);
        EXPECT_EQ(e.status(), row.status);
    }
}

// smtp-sink on 127.0.0.11:25 with the given options; its dump files in dir.
class Sink {
public:
    // The dump folder lies outside the test's private root, which the
    // unprivileged sink could not enter.
    Sink(const std::string &name, std::vector<std::string> opts)
        : dir_("/tmp/valmora-sink." + std::to_string(getpid()) + "-" + name)
    {
        std::filesystem::create_directories(dir_);
        (void)!system(("chown nobody '" + dir_ + "'").c_str());
        // smtp-sink wants its options before the address and the backlog, so the row's options go
        // in between. The dump names are made from the time of day.
        std::vector<std::string> argv{"smtp-sink", "-u", "nobody", "-d", dir_ + "/%H%M%S."};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back("127.0.0.11:25");
        argv.push_back("64");
        // The output file lies beside the dump folder, not in it, so dumps() does not pick it up.
        proc_ = netns::Proc(argv, dir_ + ".out");
        ready_ = netns::wait_for([] { return port_taken("127.0.0.11", 25); });
    }
    // The process is stopped before its folder is removed, so no new dump can appear meanwhile.
    // The error_code forms keep a failed removal from throwing out of the destructor.
    ~Sink()
    {
        proc_.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove(dir_ + ".out", ec);
    }
    bool ready() const { return ready_; }
    std::string out() const { return netns::slurp(dir_ + ".out"); }
    // The dumped transactions, concatenated.
    std::string dumps() const
    {
        std::string all;
        for (const auto &f : std::filesystem::directory_iterator(dir_))
            all += netns::slurp(f.path());
        return all;
    }
    // Listening: a connection is taken (and closed before the greeting).
    static bool port_taken(const char *addr, int port)
    {
        // Tests by connecting, as a listening TCP socket takes the connection. The sink sees one
        // client that leaves without a command, before the delivery starts.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return up;
    }

private:
    std::string dir_;
    netns::Proc proc_;
    bool ready_ = false;
};

TEST_F(Routes, AgainstSmtpSink)
{
    // The UTF-8 bytes need 8BITMIME or a conversion, and the line with a leading dot needs
    // dot-stuffing on the wire.
    const std::string eight = "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                              "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\r\n.leading dot\r\n";
    const std::string env1 = "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b1@remote.test> NOTIFY=SUCCESS\r\n"
                             "RCPT To:<b2@remote.test>\r\n";
    struct Row {
        const char *name;
        std::vector<std::string> opts;
        bool env_kept;
        // An empty prefix matches any text, so those columns check nothing where they are empty;
        // an empty dump_has skips the dump check.
        std::string status_prefix, fc_prefix, s_prefix, dump_has;
    } rows[] = {
        // No 8BITMIME, PIPELINING or DSN: converted, one command at a time,
        // a relayed receipt.
        {"plain", {"-8", "-p", "-N"}, false, "processing", "", "250 ", "X-MIME-Autoconverted: from 8bit to base64"},
        {"pipelined", {"-N"}, false, "processing", "", "250 ", "\n.leading dot\n"},   // the sink unstuffs the dots
        {"ourname", {"-h", "relay.local.test"}, false, "processing", "550 mail loop check", "", ""},
        {"noesmtp", {"-e"}, false, "processing", "", "250 ", "X-MIME-Autoconverted"},
        {"rcpt4xx", {"-r", "RCPT"}, true, "Deferred: 450", "", "", ""},
        {"mail5xx", {"-f", "MAIL"}, false, "processing", "5", "", ""},
        {"dataquit", {"-Q", "DATA"}, true, "Deferred:421", "", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Its destructor stops the sink at the end of each pass and so frees port 25 for the next
        // row.
        Sink sink(row.name, row.opts);
        ASSERT_TRUE(sink.ready()) << sink.out();
        Entry e(std::string("q-sink-") + row.name, "@S[127.0.0.11].0", env1, eight);
        e.run();
        EXPECT_EQ(e.has("@S[127.0.0.11].0"), row.env_kept);
        // Compared by prefix because the rest of the text is the sink's own wording.
        EXPECT_EQ(e.status().substr(0, row.status_prefix.size()), row.status_prefix) << e.status();
        std::string fc = e.has("response.fc") ? e.file("response.fc") : "";
        EXPECT_EQ(fc.substr(0, row.fc_prefix.size()), row.fc_prefix) << fc;
        std::string rs = e.has("response.s") ? e.file("response.s") : "";
        EXPECT_EQ(rs.substr(0, row.s_prefix.size()), row.s_prefix) << rs;
        if (!row.dump_has.empty()) {
            EXPECT_NE(sink.dumps().find(row.dump_has), std::string::npos) << sink.dumps() << sink.out();
        }
    }
}

// The names must match in full but without regard to case: both a shortened name such as
// "store.remote.tes" and one with an extra label find nothing.
TEST_F(Routes, RelayAndStorageNamesCompareWhole)
{
    struct Row {
        const char *host;
        const char *rule;     // pattern of the rule host_search finds, nullptr none
        const char *spool;    // address get_spool_server gives, nullptr none
    } rows[] = {
        {"multi.remote.test", "relay.test", nullptr},
        {"MULTI.Remote.Test", "relay.test", nullptr},
        {"multi", nullptr, nullptr},                 // a prefix is not the name
        {"multi.remote.test.x", nullptr, nullptr},
        {"store.remote.test", "store.test", "127.0.0.50"},
        {"store", nullptr, nullptr},
        {"store.remote.tes", nullptr, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.host);
        deliver_rule_t *r = host_search(row.host);
        // EXPECT_STREQ takes two null pointers as equal, so a row without a rule needs no branch
        // of its own.
        EXPECT_STREQ(r ? r->pattern : nullptr, row.rule);
        u_long a = get_spool_server(row.host);
        // An address of 0 means no storage server and is compared as empty text.
        EXPECT_EQ(a ? std::string(dns_intoa(a)) : std::string(), row.spool ? row.spool : "");
    }
}

TEST_F(Routes, CertificateWithoutTheRelayNameDefers)
{
    std::string ca = rt::root() + "/ca";
    std::filesystem::create_directories(ca);
    peer::make_ca(ca);
    // Set before ssl_init() so that the test CA is in place as a trusted issuer when the library
    // is set up. What fails below is then the name and not the issuer.
    setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
    ssl_init();
    // The certificate names mx.example.test; the route asked for mx.remote.test.
    peer::Aiosmtpd tls("relay-tls", ", \"tls\": {\"cert\": \"" + ca + "/mx.pem\", \"key\": \"" + ca + "/mx.key\"}",
                       "127.0.0.11", 25);
    ASSERT_TRUE(tls.ready()) << tls.out();
    Entry e("q-tls", "@Smx.remote.test.0", ENV2);
    e.run();
    // The relay's rule requires TLS, so a certificate for another name leaves both recipients
    // waiting; the message is not sent in plain text instead.
    EXPECT_EQ(e.env(), ENV2);
    EXPECT_EQ(e.status(), "Deferred: smtp_snd:  ssl fail");
    EXPECT_EQ(rt::log_texts(317).size(), 1u);

    // An exchanger known only by its glue address is checked by its name.
    Entry g("q-tls-glue", "@Dg3.tlspeer.test.0",
            "NONmaxrcpt\r\nMAIL From:<a@local.test>\r\nRCPT To:<b@g3.tlspeer.test>\r\n");
    // The same server and certificate now pass, because make_ca() also lists mx1.g3.tlspeer.test
    // among its names.
    g.run();
    EXPECT_FALSE(g.has("@Dg3.tlspeer.test.0")) << g.status();
    EXPECT_NE(tls.log().find("\"ev\": \"rcpt\", \"address\": \"b@g3.tlspeer.test\""), std::string::npos)
        << tls.log();
    EXPECT_NE(tls.log().find("\"tls\": true"), std::string::npos);
}

TEST_F(Routes, ClonePairsAreQueuedAndAnOrphanSenderLineSkipsNothing)
{
    // The first MAIL line lost its recipient in an earlier partial run.
    Entry e("q-clone", "@Cowner",
            "MAIL From:<owner@local.test>\r\nMAIL From:<owner@local.test>\r\nRCPT To:<c1@remote.test>\r\n"
            "MAIL From:<owner@local.test>\r\nRCPT To:<c2@remote.test>\r\n");
    e.run();
    EXPECT_FALSE(e.has("@Cowner"));
    // Counts queue files, not recipients: a file holding both c1 and c2 would count once, so 2
    // means each pair got its own. The entry's own queue file names b1 and does not count.
    int queued = 0;
    for (const auto &f : std::filesystem::directory_iterator(g_queue + "/qrcv")) {
        std::string text = netns::slurp(f.path());
        if (text.find("R<c1@remote.test>") != std::string::npos || text.find("R<c2@remote.test>") != std::string::npos)
            queued++;
    }
    EXPECT_EQ(queued, 2);
}

} // namespace

int main(int argc, char **argv)
{
    // Must run before InitGoogleTest, which removes its flags from argv, so that the restarted
    // process still receives them.
    netns::enter(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
