import { describe, expect, it } from "vitest";
import { maskUrlCredentials } from "./redact";

describe("maskUrlCredentials", () => {
  it.each([
    ["https://ghp_token@github.com/me/notes.git", "https://***@github.com/me/notes.git"],
    ["https://user:secret@example.com/repo", "https://***@example.com/repo"],
    ["HTTP://a:b@host", "HTTP://***@host"],
    ["ssh://git@github.com/me/notes.git", "ssh://git@github.com/me/notes.git"],
    ["ssh://git:secret@host/repo", "ssh://git:***@host/repo"],
    ["git@github.com:me/notes.git", "git@github.com:me/notes.git"],
    ["https://github.com/me/notes.git", "https://github.com/me/notes.git"],
    // Addresses quoted inside a git message, one after another.
    [
      "fatal: unable to access 'https://tok@host/a.git/': denied; also https://x:y@other/b",
      "fatal: unable to access 'https://***@host/a.git/': denied; also https://***@other/b",
    ],
    // An @ after the authority belongs to the path, not to a user.
    ["https://host/path@not-user", "https://host/path@not-user"],
    ["https://a@b@host/repo", "https://***@host/repo"],
    ["no address at all", "no address at all"],
    ["", ""],
  ])("%s", (input, masked) => {
    expect(maskUrlCredentials(input)).toBe(masked);
  });
});
