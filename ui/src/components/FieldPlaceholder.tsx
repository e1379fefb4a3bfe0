// A text field's placeholder drawn by the page over the empty field, in the
// field's own padding and type size (`className`), instead of the engine's.
// WebKit lays its own out in a box of the face's line height (authors may not
// change it): with faces whose ascent is low (the Helvetica and Courier
// stand-ins of Linux) the marks above capitals (Ö, Ü, İ, Ğ) rise past that
// box and were clipped, or left unpainted when the text changed. This one is
// an ordinary line, as tall as the field's. The field keeps the text as its
// accessible placeholder (aria-placeholder); the wrapper must be positioned.
export default function FieldPlaceholder({ text, className }: { text: string; className: string }) {
  return (
    <span
      aria-hidden="true"
      data-field-placeholder=""
      className={`pointer-events-none absolute inset-0 truncate border border-transparent text-slate-600 ${className}`}
    >
      {text}
    </span>
  );
}
