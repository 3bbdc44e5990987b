// Credentials in addresses never reach the screen: a token written as the user
// of an http(s) address ("https://TOKEN@host/repo.git") loses its whole
// user-info, any other address its password ("ssh://git:secret@host" keeps
// "git"). The back end masks what it reports the same way; this guards every
// text the settings screen echoes from git.
const AUTHORITY_END = /[/?#'"`<>() \t\r\n]/;

function isSchemeCharacter(c: string): boolean {
  return /[A-Za-z0-9+.-]/.test(c);
}

export function maskUrlCredentials(text: string): string {
  let out = "";
  let copied = 0;
  let search = 0;
  for (;;) {
    const schemeEnd = text.indexOf("://", search);
    if (schemeEnd < 0) break;
    let schemeBegin = schemeEnd;
    while (schemeBegin > 0 && isSchemeCharacter(text[schemeBegin - 1])) schemeBegin -= 1;
    const scheme = text.slice(schemeBegin, schemeEnd).toLowerCase();
    const begin = schemeEnd + 3;
    const rest = text.slice(begin);
    const stop = rest.search(AUTHORITY_END);
    const end = stop < 0 ? text.length : begin + stop;
    const authority = text.slice(begin, end);
    const at = authority.lastIndexOf("@");
    if (at >= 0) {
      let secretBegin: number | null = null;
      if (scheme === "http" || scheme === "https") {
        secretBegin = begin;
      } else {
        const colon = authority.slice(0, at).indexOf(":");
        if (colon >= 0) secretBegin = begin + colon + 1;
      }
      if (secretBegin !== null) {
        out += text.slice(copied, secretBegin) + "***";
        copied = begin + at;
      }
    }
    search = end;
  }
  return out + text.slice(copied);
}
