import { render } from 'solid-js/web';
import './styles.css';
import { Root } from './root';

/** Mounts the interface; throws when the document lacks its mount point. */
export function mount(doc: Document = document): () => void {
  const element = doc.getElementById('root');
  if (!element) throw new Error('Root element not found');
  return render(() => <Root />, element);
}

mount();
