#!/usr/bin/env python3
"""A small HTTPS server for tests, bound to 127.0.0.1 on a free port.

Answers come from a routes file (JSON): {"/path": {"status": 200,
"reason": "OK", "headers": {"Content-Type": "text/plain"} (or a list of
[name, value] pairs, for repeated names), "body": "...",
"delayMs": 0, "chunks": ["...", ...], "chunkDelayMs": 0, "repeat": 1,
"noLength": false}}; "chunks" sends the body in these pieces, pausing
before each after the first; "repeat" sends the pieces that many times
over; "noLength" leaves out the Content-Length and closes the connection
after the body. A route may
also be a list of such answers, given one after the other (the last one
repeats). Unknown paths get 404. Every request is appended to the request
log as one JSON line (method, path, query, headers, body, and "concurrent":
how many requests were being served at its arrival, itself included). The
server prints "PORT <n>" once it listens and runs until killed. With
--plain it speaks HTTP without TLS (behind a reverse proxy of the test).

An answer {"once": "/other", "then": {...}, ...} is itself until a request
to "/other" has arrived, and "then" from that request on (a server whose
state a request changes).

A route {"ews": {...}} is a small Exchange Web Services mailbox (see
ews_answer); a route with "drop" closes the connection without an answer.
"""
import argparse
import base64
import json
import re
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--plain", action="store_true")
args = parser.parse_args()

with open(args.routes, encoding="utf-8") as f:
    routes = json.load(f)
served = {}
seen = set()
lock = threading.Lock()
in_flight = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        with lock:
            in_flight[0] += 1
        self.counted = True
        try:
            self.answer()
        finally:
            self.served()

    def served(self):
        # Before the last write: the client may ask again as soon as it has
        # read the last byte.
        if self.counted:
            self.counted = False
            with lock:
                in_flight[0] -= 1

    def answer(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body, "concurrent": in_flight[0]}) + "\n")
            route = routes.get(parts.path)
            if isinstance(route, list):
                index = served.get(parts.path, 0)
                served[parts.path] = index + 1
                route = route[min(index, len(route) - 1)]
            if isinstance(route, dict) and route.get("once") in seen:
                route = route["then"]
            seen.add(parts.path)
        if route is None:
            route = {"status": 404, "reason": "Not Found", "body": "no route"}
        if "ews" in route:
            with lock:
                route = ews_answer(route["ews"], self.headers.get("Authorization", ""), body)
        if route.get("drop"):
            self.close_connection = True
            self.served()
            return
        if route.get("delayMs"):
            time.sleep(route["delayMs"] / 1000.0)
        encoding = "latin-1" if route.get("latin1") else "utf-8"
        chunks = [c.encode(encoding) for c in route.get("chunks", [route.get("body", "")])]
        chunks = chunks * int(route.get("repeat", 1))
        self.send_response(route.get("status", 200), route.get("reason"))
        headers = route.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if route.get("noLength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(sum(len(c) for c in chunks)))
        if self.command == "HEAD" or len(chunks) == 1:
            self.served()
        self.end_headers()
        if self.command == "HEAD":
            return
        for index, chunk in enumerate(chunks):
            if index > 0 and route.get("chunkDelayMs"):
                self.wfile.flush()
                time.sleep(route["chunkDelayMs"] / 1000.0)
            if index == len(chunks) - 1:
                self.served()
            self.wfile.write(chunk)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


M = "http://schemas.microsoft.com/exchange/services/2006/messages"
T = "http://schemas.microsoft.com/exchange/services/2006/types"
ews_requests = [0]


def soap(body):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body>%s</s:Body></s:Envelope>' % body)


ews_made = {}


def ews_contacts(conf):
    """The mailbox's Contact elements: "contacts" generated ones, then "extra"
    (made once per mailbox: a large one is paged through thousands of times)."""
    made = ews_made.get(id(conf))
    if made is None:
        made = ews_made[id(conf)] = (make_ews_contacts(conf), {})
    return made


def make_ews_contacts(conf):
    out = []
    for i in range(conf.get("contacts", 0)):
        out.append('<t:Contact><t:ItemId Id="id-%d" ChangeKey="ck-%d"/><t:DisplayName>Contact %d</t:DisplayName>'
                   '<t:GivenName>Given%d</t:GivenName><t:Surname>Sur%d</t:Surname><t:PhoneNumbers>'
                   '<t:Entry Key="BusinessPhone">+49 531 %d</t:Entry></t:PhoneNumbers></t:Contact>'
                   % (i, i, i, i, i, 100000 + i))
    out.extend(conf.get("extra", []))
    return out


def ews_answer(conf, authorization, body):
    """Answers a SOAP request by its operation: FindItem pages of the item ids
    (IncludesLastItemInRange by "includesLast": "auto", "omit" or a fixed
    text; "repeatFirstPage" answers every page with the first), GetItem the contacts of the ids sent, GetUserPhoto from "photos"
    (address -> Base64), GetAttachment from "attachments" (id -> Base64).
    Basic credentials are checked against "user" and "password"; from the
    request numbered "failFrom" on, every answer is "fail" ("drop" or a
    status)."""
    ews_requests[0] += 1
    if "failFrom" in conf and ews_requests[0] > conf["failFrom"]:
        fail = conf.get("fail", 500)
        return {"drop": True} if fail == "drop" else {"status": fail, "reason": "Failed", "body": ""}
    expected = "Basic " + base64.b64encode(("%s:%s" % (conf["user"], conf["password"])).encode()).decode()
    if authorization != expected:
        return {"status": 401, "reason": "Unauthorized", "body": ""}
    xml = {"status": 200, "reason": "OK", "headers": {"Content-Type": "text/xml; charset=utf-8"}}
    contacts, by_id = ews_contacts(conf)
    head = '<m:%sResponse xmlns:m="%s" xmlns:t="%s"><m:ResponseMessages>'
    if "<m:FindItem " in body:
        offset = int(re.search(r'Offset="(\d+)"', body).group(1))
        size = int(re.search(r'MaxEntriesReturned="(\d+)"', body).group(1))
        # "repeatFirstPage": every FindItem answers the first page again.
        start = 0 if conf.get("repeatFirstPage") else offset
        page = contacts[start:start + size]
        mode = conf.get("includesLast", "auto")
        last = "" if mode == "omit" else ' IncludesLastItemInRange="%s"' % (
            ("true" if offset + len(page) >= len(contacts) else "false") if mode == "auto" else mode)
        items = "".join(re.search(r"<t:ItemId[^>]*/>", c).group(0).join(["<t:Contact>", "</t:Contact>"])
                        for c in page)
        xml["body"] = soap((head % ("FindItem", M, T)) +
                           '<m:FindItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>'
                           '<m:RootFolder IndexedPagingOffset="%d" TotalItemsInView="%d"%s><t:Items>%s</t:Items>'
                           '</m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>'
                           % (offset + len(page), len(contacts), last, items))
    elif "<m:GetItem>" in body:
        if not by_id:
            by_id.update({re.search(r'Id="([^"]*)"', c).group(1): c for c in contacts})
        parts = []
        for item_id in re.findall(r'<t:ItemId Id="([^"]*)"', body):
            parts.append('<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>'
                         '<m:Items>%s</m:Items></m:GetItemResponseMessage>' % by_id.get(item_id, ""))
        xml["body"] = soap((head % ("GetItem", M, T)) + "".join(parts) + "</m:ResponseMessages></m:GetItemResponse>")
    elif "<m:GetUserPhoto>" in body:
        address = re.search(r"<m:Email>([^<]*)</m:Email>", body).group(1)
        photo = conf.get("photos", {}).get(address)
        if photo is None:
            return {"status": 500, "reason": "Internal Server Error", "body": soap("<s:Fault/>")}
        xml["body"] = soap('<GetUserPhotoResponse xmlns="%s"><ResponseMessage ResponseClass="Success">'
                           '<ResponseCode>NoError</ResponseCode></ResponseMessage><HasChanged>true</HasChanged>'
                           '<PictureData>%s</PictureData></GetUserPhotoResponse>' % (M, photo))
    elif "<m:GetAttachment>" in body:
        attachment_id = re.search(r'<t:AttachmentId Id="([^"]*)"', body).group(1)
        content = conf.get("attachments", {}).get(attachment_id)
        if content is None:
            return {"status": 500, "reason": "Internal Server Error", "body": soap("<s:Fault/>")}
        xml["body"] = soap((head % ("GetAttachment", M, T)) +
                           '<m:GetAttachmentResponseMessage ResponseClass="Success"><m:ResponseCode>NoError'
                           '</m:ResponseCode><m:Attachments><t:FileAttachment><t:AttachmentId Id="%s"/>'
                           '<t:Name>photo.jpg</t:Name><t:Content>%s</t:Content></t:FileAttachment></m:Attachments>'
                           '</m:GetAttachmentResponseMessage></m:ResponseMessages></m:GetAttachmentResponse>'
                           % (attachment_id, content))
    else:
        return {"status": 500, "reason": "Internal Server Error", "body": soap("<s:Fault/>")}
    return xml


def exit_with_parent(parent):
    # The test that started us may die without stopping us.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
if not args.plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
