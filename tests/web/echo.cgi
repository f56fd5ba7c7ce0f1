#!/usr/bin/python3
# Test console CGI: prints its arguments, its environment and its input.
import os
import sys

data = sys.stdin.buffer.read()
mode = sys.argv[1] if len(sys.argv) > 1 else ""
out = sys.stdout.buffer
if mode == "location":
    out.write(b"Location: https://mx.example.test/adm/next.html\r\n\r\nignored body\n")
elif mode == "status":
    out.write(b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno\n")
elif mode == "silent":
    pass
elif mode == "b64":
    import base64
    out.write(b"Content-Type: text/plain\r\n\r\n" + base64.b64encode(data))
elif mode == "raw":
    out.write(b"Content-Type: application/octet-stream\r\n\r\n" + data)
else:
    out.write(b"Content-Type: text/plain\r\n\r\n")
    out.write(("argv=%r\n" % sys.argv[1:]).encode())
    for k in ("QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH", "HTTP_COOKIE", "HTTPS", "HTTP_HOST",
              "ZAD_USER", "ZAD_DOMAIN", "SCRIPT_NAME", "CONTENT_TYPE", "REMOTE_ADDR"):
        out.write(("%s=%r\n" % (k, os.environ.get(k))).encode())
    out.write(("cwd=%s\n" % os.getcwd()).encode())
    out.write(b"body=" + data)
