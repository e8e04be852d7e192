// Small controls the settings sections share.
import type { ReactNode } from 'react';

export function Switch({ checked, disabled, label, onChange, testId }: {
  checked: boolean;
  disabled?: boolean;
  label: string;
  onChange(v: boolean): void;
  testId?: string;
}) {
  return (
    <button
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      data-testid={testId}
      onClick={() => onChange(!checked)}
      className={`relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-50 ${checked ? 'bg-primary' : 'bg-border-strong'}`}
    >
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-field shadow transition-all ${checked ? 'left-[18px]' : 'left-0.5'}`} />
    </button>
  );
}

export function Radio<V extends string>({ name, value, options, disabled, label, onChange }: {
  name: string;
  value: V | null;
  options: { value: V; title: string; hint?: string }[];
  disabled?: boolean;
  label: string;
  onChange(v: V): void;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-col gap-1">
      {options.map((o) => (
        <label key={o.value} className={`flex items-start gap-2 rounded px-2 py-1.5 ${disabled ? 'opacity-60' : ''}`}>
          <input type="radio" name={name} value={o.value} checked={value === o.value} disabled={disabled} onChange={() => onChange(o.value)} className="mt-1" />
          <span>
            <span className="font-medium">{o.title}</span>
            {o.hint && <span className="block text-muted-foreground">{o.hint}</span>}
          </span>
        </label>
      ))}
    </div>
  );
}

export function Block({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="mb-5">
      {title && <h3 className="mb-2 font-semibold">{title}</h3>}
      {children}
    </section>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? <div className="mt-1 text-error" role="alert">{text}</div> : null;
}

export function Button({ children, primary, ...rest }: React.ButtonHTMLAttributes<HTMLButtonElement> & { primary?: boolean }) {
  return (
    <button
      {...rest}
      className={`rounded px-3 py-1 disabled:opacity-50 ${primary ? 'bg-primary text-primary-foreground' : 'border border-border bg-button-secondary'} ${rest.className ?? ''}`}
    >
      {children}
    </button>
  );
}
