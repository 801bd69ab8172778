import type { ButtonHTMLAttributes } from 'preact';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost';

type Props = ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant };

/** A push button; extra class names and all other button attributes pass through. */
export function Button({ variant = 'secondary', class: cls, className, type, ...rest }: Props) {
  const classes = ['btn', `btn-${variant}`, cls, className].filter(Boolean).join(' ');
  return <button type={type ?? 'button'} class={classes} {...rest} />;
}
