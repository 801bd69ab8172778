import type { Language } from '../api';
import { LANGUAGE_NAMES } from '../texts';

/** Switches to the other language; labelled with that language's own name. */
export function LanguageToggle({ locale, onChange }: { locale: Language; onChange: (l: Language) => void }) {
  const other: Language = locale === 'ja' ? 'en' : 'ja';
  return (
    <button type="button" class="lang-toggle" lang={other} onClick={() => onChange(other)}>
      {LANGUAGE_NAMES[other]}
    </button>
  );
}
