import { LauncherApi } from '../api';

/** The community page, fixed at the window's bottom right (online edition only). */
export function DiscordButton() {
  return (
    <button
      type="button"
      class="discord-button"
      title="Discord"
      aria-label="Discord"
      onClick={() => void LauncherApi.openWeb('/discord').catch(() => {})}
    >
      <svg width="24" height="24" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
        <path d="M7.2 4.5c1.3-.5 2.6-.8 3.4-.9l.4.8c.7-.1 1.3-.1 2 0l.4-.8c.8.1 2.1.4 3.4.9 2 2.9 3 6 2.8 9.9-1.4 1.1-2.9 1.9-4.4 2.4l-.9-1.5c.6-.2 1.1-.5 1.6-.8-.2-.1-.3-.2-.4-.3-2.4 1.1-5.6 1.1-8 0-.1.1-.3.2-.4.3.5.3 1 .6 1.6.8l-.9 1.5c-1.5-.5-3-1.3-4.4-2.4-.2-3.9.8-7 2.8-9.9zM9.3 12.9c.8 0 1.4-.7 1.4-1.6s-.6-1.6-1.4-1.6-1.4.7-1.4 1.6.6 1.6 1.4 1.6zm5.4 0c.8 0 1.4-.7 1.4-1.6s-.6-1.6-1.4-1.6-1.4.7-1.4 1.6.6 1.6 1.4 1.6z" />
      </svg>
    </button>
  );
}
