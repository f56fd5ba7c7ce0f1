h0  
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dlocalhost
fI
S0100007f 0019
C100007f
Glocalhost
F<>
rFULL
eENV1
m0
R<errors@local.test>
jgroup1
R<ops@remote.test>
dremote.test
HFrom: MAIL DELIVERY SUBSYSTEM <MAILER-DAEMON@local.test>
HTo: errors@local.test, ops@remote.test
HSubject: Return receipt notification
HContent-Type: multipart/report; report-type=delivery-status;
H	boundary="20261217070000000.01.100"
HMessage-Id: <@NQ@@local.test>
HMIME-Version: 1.0
HDate: @DATE@
B
This is a MIME-encapsulated massege

--20261217070000000.01.100
Content-Type: text/plain; charset= ISO-2022-JP

The Original message was received at Mon Dec 16 10:25:04 2024 from 
 [127.0.0.2]

  ----- The following addresses had permanent fatal errors -----
x@local.test
b1@remote.test
b3@remote.test

  ----- Transcript of session follows -----
550 <x@local.test>... User unknown
... while talking to 127.0.0.11 .:
>> RCPT To:<b1@remote.test> NOTIFY=FAILURE ORCPT=rfc822;b1@remote.test
<< 550 5.1.1 unknown
>> DATA
<< 554 5.6.0 rejected

--20261217070000000.01.100
Content-Type: message/delivery-status

Original-Envelope-ID: ENV1
Reporting-MTA: dns; [127.0.0.1]
Received-From-MTA: dns; [127.0.0.2]

Final-Recipient: RFC822; x@local.test
Action: Failed
Status: 5.0.0

Original-Recipient: RFC822; rfc822;b1@remote.test
Final-Recipient: RFC822; b1@remote.test
Remote-MTA: dns; 127.0.0.11
Diagnostic-Code: smtp; 550 5.1.1 unknown
Action: Failed
Status: 5.0.0

Final-Recipient: RFC822; b3@remote.test
Remote-MTA: dns; 127.0.0.11
Diagnostic-Code: smtp; 554 5.6.0 rejected
Action: Failed
Status: 5.0.0


--20261217070000000.01.100
Content-Type: message/rfc822

Return-Path: sender@remote.test
Subject: hi
Message-Id: <orig@remote.test>

--20261217070000000.01.100--
