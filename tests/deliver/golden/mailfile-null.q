h1     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dlocalhost
fI
u                                                                
S0100007F 0019
C0100007F
F<>
R<bob@example.test>
jgroup1
R<x@relay.test>
sMX.Relay.Test
R<y@remote.test>
dremote.test
HReceived: from a
H	by b
HSubject: test
HX-Forward: ba@x.test, c@x.test
HMessage-Id: <@QNAME@@example.test>
B
body line 1

.
