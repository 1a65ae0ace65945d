// Stand-in for a window page that is not built yet.

export function Placeholder({ name }: { name: string }) {
  return (
    <div data-page={name} className="flex h-full w-full items-center justify-center text-neutral-400">
      {name}
    </div>
  );
}
