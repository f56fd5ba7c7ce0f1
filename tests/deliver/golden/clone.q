h1     
wprocessing                                                                                                                                                                                                                                                   
i@TIME@
Dexample.test
fEI
u                                                                
S0100007f 0019
C0100007f
Glocal.test
A<u@example.test>
yfilterend
F<owner-ml@example.test>
R<m1@example.test>
jgroup1
HSubject: list
B
hello
