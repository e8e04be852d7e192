import { highlight } from '../lib/highlight';

/** The text with the query's matches marked; every piece is a text node, never markup. */
export function Highlight({ text, query, strong }: { text: string; query: string; strong?: boolean }) {
  const parts = highlight(text, query);
  return (
    <>
      {parts.map((p, i) =>
        p.mark ? (
          strong ? (
            <b key={i} className="underline decoration-primary decoration-2">
              {p.text}
            </b>
          ) : (
            <mark key={i}>{p.text}</mark>
          )
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}
