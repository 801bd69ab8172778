export interface Answer {
  value?: unknown;
  error?: string;
  /** The cause code beside `error`, as the launcher sends it with install and update failures. */
  cause?: string;
  /** The small print beside `error` (the file a failure struck, with the system's text). */
  detail?: string;
  /** Channel messages sent before the answer. */
  messages?: unknown[];
  /** Channel messages sent after the answer (a shell must not do this; the page must cope). */
  lateMessages?: unknown[];
  /** Keep the call pending until the test releases it. */
  hold?: boolean;
  /** Changes to the launcher state made when the answer is sent. */
  state?: Record<string, unknown>;
  /** Events emitted right after the answer. */
  events?: Array<{ event: string; payload: unknown }>;
}

export interface FakeConfig {
  state: Record<string, unknown>;
  /** Per command: one answer for every call, or a list used call by call (the last one repeats). */
  answers?: Record<string, Answer | Answer[]>;
  dolphinSettings?: Record<string, unknown>;
  localStorage?: Record<string, string>;
}

export interface Call {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  /** Date.now() of the page when it made the call. */
  at: number;
}

export declare function installFakeLauncher(config: FakeConfig): void;
export declare function fakeFromAddressScript(): string;
