// The native side's rule for which server addresses are spoken to without TLS: only a
// host that is exactly local, never one that merely starts like one ("localhost.example.org").

const LOCAL_HOST = /^(?:localhost|127(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}|\[::1\])(?::\d*)?$/;

export function isLocalAddress(address: string): boolean {
  return LOCAL_HOST.test(address);
}

export function httpScheme(address: string): 'http' | 'https' {
  return isLocalAddress(address) ? 'http' : 'https';
}
