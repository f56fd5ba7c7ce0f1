h0     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dexample.test
fEI
u                                                                
y          
S0100007f @PORT@
C0100007f
Gswaks.test
F<s@remote.test>
m0
R<taro@example.test>
jgroup0
HDate: Thu, 01 Jan 2026 00:00:00 +0900
HSubject: from swaks
HMessage-Id: <fixed@swaks.test>
HX-Mailer: swaks v20201014.0 jetmore.org/john/code/swaks/
HX-Mailer: t
B
hello from swaks


