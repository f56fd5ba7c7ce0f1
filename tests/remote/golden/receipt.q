h0  
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dlocalhost
fI
S0100007f 0019
C100007f
Glocalhost
F<>
eENV1
R<sender@remote.test>
dremote.test
HFrom: MAIL DELIVERY SUBSYSTEM <MAILER-DAEMON@local.test>
HTo: sender@remote.test
HSubject: Return receipt notification
HContent-Type: multipart/report; report-type=delivery-status;
H	boundary="20261217070000000.01.200"
HMessage-Id: <@NQ@@local.test>
HMIME-Version: 1.0
HDate: @DATE@
B
This is a MIME-encapsulated massege

--20261217070000000.01.200
Content-Type: text/plain; charset= ISO-2022-JP

The Original message was received at Mon Dec 16 10:25:04 2024 from 
 [127.0.0.2]

  ----- The following addresses had successful delivery notifications -----
b1@remote.test (relayed to non-DSN-aware mailer)
c@local.test  (successfully delivered mailbox)

  ----- Transcript of session follows -----
b1@remote.test ... relayed; expect to no further notifications
<c@local.test>... delivered

--20261217070000000.01.200
Content-Type: message/delivery-status

Original-Envelope-ID: ENV1
Reporting-MTA: dns; [127.0.0.1]
Received-From-MTA: dns; [127.0.0.2]

Final-Recipient: RFC822; b1@remote.test
Remote-MTA: dns; 127.0.0.11
Action: Relay
Status: 2.0.0

Final-Recipient: RFC822; c@local.test
Action: Delivered (to maildbox)
Status: 2.1.5


--20261217070000000.01.200
Content-Type: message/rfc822

Return-Path: sender@remote.test
Subject: hi
Message-Id: <orig@remote.test>

body

--20261217070000000.01.200--
