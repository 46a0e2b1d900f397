import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Page } from "../state/page";
import type { PageState } from "../state/pageState";
import { useStore } from "../state/store";

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const page = useContext(PageContext);
  if (!page) throw new Error("usePage outside PageContext");
  return page;
}

export function usePageState(): PageState {
  return useStore(usePage().store);
}
