// A country flag from the flag package, addressed by its style class.

const CODE = /^[a-z]{2}$/;

export function Flag({ code, size = "md" }: { code: string | null | undefined; size?: "sm" | "md" }) {
  const valid = code && CODE.test(code);
  return (
    <span
      class={valid ? `flag flag-${size} fi fis fi-${code}` : `flag flag-${size} flag-none`}
      aria-hidden="true"
    />
  );
}
