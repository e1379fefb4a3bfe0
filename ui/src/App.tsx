// The page's root component: the themed frame the views are placed into.
export default function App() {
  return (
    <div className="flex h-full w-full flex-col bg-[#101318]">
      <header
        data-drag-region
        className="flex h-10 shrink-0 items-center border-b border-[#2E3542]/60 bg-[#101318] px-4"
      >
        <span data-drag-region className="text-xs font-bold tracking-wide text-slate-200">
          Vantorel
        </span>
      </header>
      <main className="min-h-0 flex-1" />
    </div>
  );
}
