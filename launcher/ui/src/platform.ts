// Which operating system the launcher runs on, as far as the page needs to know it (texts that
// name a file location or a key combination). The web view's user agent names it.

export type HostPlatform = 'windows' | 'linux';

export function hostPlatformOf(userAgent: string): HostPlatform {
  return /Windows/i.test(userAgent) ? 'windows' : 'linux';
}

export function hostPlatform(): HostPlatform {
  return hostPlatformOf(typeof navigator === 'undefined' ? '' : navigator.userAgent);
}
