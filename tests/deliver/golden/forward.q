h1     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dlocalhost
fI
S0100007F 0019
C0100007F
F<a@x.test>
m0
R<alice@example.test>
jgroup1
R<carol@example.test>
jgroup1
HReceived: from a
H	by b
HSubject: test
HX-Forward: ba@x.test, c@x.test,a@x.test
HMessage-Id: <@QNAME@@example.test>
B
body line 1

.
