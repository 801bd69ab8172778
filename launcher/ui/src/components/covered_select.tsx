/**
 * A select whose chosen label is drawn by the page over its box: the engine cuts a select's own
 * text at the arrow wherever a glyph ends up, with no ellipsis (WebKit does, the language's long
 * labels show it), so the select's text is hidden and the label above it is cut with an ellipsis.
 * The select underneath still takes the pointer, the keyboard and the accessible name.
 */
export function CoveredSelect({
  id,
  boxClass,
  value,
  label,
  disabled,
  options,
  onChange,
}: {
  id: string;
  /** The box's own class: its width. */
  boxClass: string;
  value: string;
  /** The chosen option's label, as the box shows it. */
  label: string;
  disabled: boolean;
  options: Array<{ value: string; label: string }>;
  onChange: (value: string) => void;
}) {
  return (
    <span class={`select-box ${boxClass}`}>
      <select
        id={id}
        class="select select-covered"
        value={value}
        disabled={disabled}
        onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <span class="select-value" aria-hidden="true">
        {label}
      </span>
    </span>
  );
}
