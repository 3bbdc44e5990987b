"""Turns an agent session log (JSON lines) into a Markdown transcript."""

import json
import os
import sys

HEADING = "# Session log transcript"
TEXT_ITEM_TYPES = ("text", "input_text", "output_text")
ROLE_LABELS = {"user": "User", "assistant": "Assistant"}


def trimmed_texts(value):
    if isinstance(value, str):
        value = value.strip()
        if value:
            return [value]
    return []


def content_texts(content):
    if isinstance(content, str):
        return trimmed_texts(content)
    texts = []
    if isinstance(content, list):
        for item in content:
            if isinstance(item, str):
                texts.extend(trimmed_texts(item))
            elif isinstance(item, dict):
                kind = item.get("type")
                # Tool calls, tool results and unknown item kinds carry no
                # conversation text.
                if not isinstance(kind, str) or kind in TEXT_ITEM_TYPES:
                    texts.extend(trimmed_texts(item.get("text")))
    return texts


def object_texts(subject):
    if not isinstance(subject, dict):
        return []
    texts = []
    message = subject.get("message")
    if isinstance(message, str):
        texts.extend(trimmed_texts(message))
    elif isinstance(message, dict):
        texts.extend(trimmed_texts(message.get("text")))
        texts.extend(content_texts(message.get("content")))
    texts.extend(trimmed_texts(subject.get("text")))
    texts.extend(content_texts(subject.get("content")))
    return texts


def string_member(value, key):
    if isinstance(value, dict):
        member = value.get(key)
        if isinstance(member, str) and member:
            return member
    return None


def nested_role(value):
    if isinstance(value, dict):
        return string_member(value.get("message"), "role")
    return None


def entry_role(value, subject):
    if value.get("type") == "response_item":
        if isinstance(subject, dict) and subject.get("type") == "message" and subject.get("role") == "assistant":
            return "assistant"
        return None
    role = None
    for candidate in (string_member(subject, "role"), nested_role(subject), string_member(value, "role"),
                      nested_role(value)):
        if candidate:
            role = candidate
            break
    if role in ROLE_LABELS:
        return role
    for candidate in (string_member(subject, "type"), string_member(value, "type")):
        if candidate in ROLE_LABELS:
            return candidate
    return None


def entry_of(value):
    if not isinstance(value, dict):
        return None
    payload = value.get("payload")
    if value.get("type") == "event_msg" and isinstance(payload, dict) and payload.get("type") == "user_message":
        message = payload.get("message")
        if isinstance(message, str) and message.strip():
            return ("user", message.strip())
    subject = payload if isinstance(payload, dict) else value
    role = entry_role(value, subject)
    if role is None:
        return None
    texts = object_texts(subject)
    if not texts and subject is not value:
        texts = object_texts(value)
    if not texts:
        return None
    return (role, "\n\n".join(texts).strip())


def render(text):
    entries = []
    parsed_any = False
    for line in text.split("\n"):
        line = line.strip()
        if not line:
            continue
        try:
            value = json.loads(line)
        except (ValueError, RecursionError):
            continue
        parsed_any = True
        entry = entry_of(value)
        if entry is not None:
            role, message = entry
            entries.append("## " + ROLE_LABELS[role] + "\n\n" + message)
    if entries:
        return HEADING + "\n\n" + "\n\n".join(entries) + "\n"
    if parsed_any:
        return HEADING + "\n\n_No user or assistant messages found._\n"
    return HEADING + "\n\n_No JSONL entries found._\n"


def read_and_render(path):
    """The exit status of a run over this one log and what it writes: the
    transcript after 0, the text for standard error after 1."""
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except OSError as error:
        return 1, "failed to read " + path + ": " + str(error) + "\n"
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        return 1, "failed to decode " + path + " as UTF-8: " + str(error) + "\n"
    return 0, render(text)


def render_each_path_on_input():
    """Renders every log whose path standard input names (each path ended by a
    NUL) and writes one record per log, in their order: "<status> <length>",
    a line feed and the bytes a run over that log alone would have written (the
    transcript to standard output, or the error text to standard error)."""
    paths = sys.stdin.buffer.read().split(b"\0")[:-1]
    for raw_path in paths:
        status, text = read_and_render(os.fsdecode(raw_path))
        if status == 0:
            data = text.encode("utf-8")
        else:
            data = text.encode(sys.stderr.encoding or "utf-8", sys.stderr.errors or "strict")
        sys.stdout.buffer.write(b"%d %d\n" % (status, len(data)) + data)
        sys.stdout.buffer.flush()
    return 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--each-path-on-input":
        return render_each_path_on_input()
    if len(sys.argv) < 2:
        sys.stderr.write("usage: session_jsonl_to_markdown.py <session.jsonl>\n")
        return 2
    status, text = read_and_render(sys.argv[1])
    if status != 0:
        sys.stderr.write(text)
        return status
    try:
        sys.stdout.buffer.write(text.encode("utf-8"))
        sys.stdout.buffer.flush()
    except BrokenPipeError:
        # Whoever read the transcript went away; there is nobody left to tell.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
