h0     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dlocalhost
fI
S0100007f @PORT@
C0100007F
Glocalhost
F<>
m0
R<watch@example.test>
jgroup0
R<ext@other.test>
dother.test
HSubject: f
HX-Other: keep
HMessage-Id: <@ORIG@@example.test>
HX-Filter: fw
B
body
.dot
