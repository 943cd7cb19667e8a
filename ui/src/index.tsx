import { render } from 'solid-js/web';
import './styles.css';
import { Root } from './root';

const element = document.getElementById('root');
if (!element) throw new Error('Root element not found');
render(() => <Root />, element);
