#!/usr/bin/python3
"""A loopback stand-in for the platform, enough for one deploy-frontend run:
the key check, the upload URL (pointing back here), the upload itself (the
body is read and discarded) and the start of the deployment.
Usage: fake_platform.py PORT"""
import http.server
import json
import re
import sys

PORT = int(sys.argv[1])


class Platform(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, data):
        body = json.dumps({"success": True, "data": data}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drain(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)

    def do_GET(self):
        self.drain()
        if self.path == "/api/v1/settings/models":
            self.reply(200, [])
        else:
            self.reply(404, None)

    def do_POST(self):
        self.drain()
        if re.fullmatch(r"/api/v1/apps/[^/]+/upload-url", self.path):
            self.reply(200, {"upload_url": "http://127.0.0.1:%d/oss/object" % PORT,
                             "object_key": "object", "expiry": 0})
        elif re.fullmatch(r"/api/v1/apps/[^/]+/deploy/frontend", self.path):
            self.reply(200, {"id": "task-1", "status": "pending"})
        else:
            self.reply(404, None)

    def do_PUT(self):
        self.drain()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Platform).serve_forever()
