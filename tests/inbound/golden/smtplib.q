h2     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dexample.test
fEI
u                                                                
y          
S0100007f @PORT@
C0100007f
Gclient.test
F<sender@remote.test>
rHDRS
eenv1
a<x@remote.test>
m0
R<taro@example.test>
nSUCCESS,FAILURE
jgroup0
R<hanako@example.test>
nSUCCESS,FAILURE
jgroup0
R<v@a.relay.test>
nSUCCESS,FAILURE
ssmarthost.test
HReceived: from a
HReceived: from b
HSubject: hello
H  folded
HMessage-Id: <@QNAME@@example.test>
B
line one
..dot
.
end
