RCPT TO:<nobody@example.test>
